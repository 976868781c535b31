// The contact, group and member records the contacts side reads from the IM core, each read once into
// a plain shape (the core may nest a friend's user record or name its fields at the top).
import { asNumber, asRecord, asText, readJsonObject, type Conversation } from "../chat/records";

export const Role = { member: 20, admin: 60, owner: 100 } as const;
/** Group status: every member muted. */
export const MUTED_ALL = 3;
export const HandleResult = { pending: 0, accepted: 1, declined: -1 } as const;

export interface Friend {
  userID: string;
  nickname: string;
  faceURL: string;
  remark: string;
}

export interface Group {
  groupID: string;
  groupName: string;
  faceURL: string;
  memberCount: number;
  notification: string;
  status: number;
  ex: string;
}

export interface BlockedUser {
  userID: string;
  nickname: string;
  faceURL: string;
}

export interface Application {
  /** The other party: the applicant of a received request, the addressee of a sent one. */
  userID: string;
  nickname: string;
  faceURL: string;
  reqMsg: string;
  handleResult: number;
  createTime: number;
}

export interface Member {
  userID: string;
  nickname: string;
  faceURL: string;
  roleLevel: number;
}

export interface FoundUser {
  userID: string;
  nickname: string;
  faceURL: string;
}

type Row = Record<string, unknown>;

export const rowsOf = (data: unknown): Row[] =>
  Array.isArray(data) ? data.map(asRecord).filter((row): row is Row => row !== null) : [];

// A field at the top of the row, else in its nested user record.
const fieldOf = (row: Row, nested: string, name: string): unknown =>
  row[name] ?? asRecord(row[nested])?.[name];

export const readFriend = (row: Row): Friend => ({
  userID: asText(fieldOf(row, "friendUser", "userID")) || asText(row.friendUserID),
  nickname: asText(fieldOf(row, "friendUser", "nickname")),
  faceURL: asText(fieldOf(row, "friendUser", "faceURL")),
  remark: asText(row.remark),
});

export const readBlocked = (row: Row): BlockedUser => ({
  userID: asText(fieldOf(row, "blackUserInfo", "userID")) || asText(row.blockUserID),
  nickname: asText(fieldOf(row, "blackUserInfo", "nickname")),
  faceURL: asText(fieldOf(row, "blackUserInfo", "faceURL")),
});

export const readGroup = (row: Row): Group => ({
  groupID: asText(row.groupID),
  groupName: asText(row.groupName),
  faceURL: asText(row.faceURL),
  memberCount: asNumber(row.memberCount),
  notification: asText(row.notification),
  status: asNumber(row.status),
  ex: asText(row.ex),
});

export const readMember = (row: Row): Member => ({
  userID: asText(row.userID),
  nickname: asText(row.nickname),
  faceURL: asText(row.faceURL),
  roleLevel: row.roleLevel === undefined ? Role.member : asNumber(row.roleLevel),
});

export const readUser = (row: Row): FoundUser => ({
  userID: asText(row.userID),
  nickname: asText(row.nickname),
  faceURL: asText(row.faceURL),
});

export function readApplication(row: Row, side: "from" | "to"): Application {
  return {
    userID: asText(row[`${side}UserID`]),
    nickname: asText(row[`${side}Nickname`]),
    faceURL: asText(row[`${side}FaceURL`]),
    reqMsg: asText(row.reqMsg),
    handleResult: asNumber(row.handleResult),
    createTime: asNumber(row.createTime),
  };
}

export const friendKey = (friend: Friend) => friend.remark || friend.nickname || friend.userID;
export const groupKey = (group: Group) => group.groupName || group.groupID;

/** Whether the own role in a channel lets the user post there: its owner and admins; a role not known does not. */
export const postsInChannel = (role: number | null | undefined): boolean => (role ?? 0) >= Role.admin;

/** A channel is a group whose `ex` JSON names it so. */
export const isChannelGroup = (group: Pick<Group, "ex">) =>
  readJsonObject(group.ex)?.zelquin_type === "channel";

/**
 * The conversations a message can be sent to: chats with one user, and the chats of the joined groups (a
 * group the user left, was removed from or saw dismissed is not among them, as the core lists them).
 */
export const sendableConversations = (
  conversations: readonly Conversation[],
  joinedGroupIDs: ReadonlySet<string>,
): Conversation[] =>
  conversations.filter((conversation) => {
    const groupID = asText(conversation.groupID);
    return groupID !== "" ? joinedGroupIDs.has(groupID) : asText(conversation.userID) !== "";
  });

export const handleResultText = (result: number) =>
  result === HandleResult.accepted
    ? "status_accepted"
    : result === HandleResult.declined
      ? "status_declined"
      : "status_pending";

/** Friends whose display key or user ID contains the typed text, in any case. */
export function filterFriends(friends: readonly Friend[], typed: string): readonly Friend[] {
  const needle = typed.toLowerCase();
  if (needle === "") return friends;
  return friends.filter(
    (friend) =>
      friendKey(friend).toLowerCase().includes(needle) || friend.userID.toLowerCase().includes(needle),
  );
}

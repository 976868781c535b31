// The signed-in user's friends, joined groups, blacklist and friend requests, with the operations that
// change them; each operation reloads the lists it changes. Failures reject with the core's error.
import type { ImClient } from "../core/client/imClient";
import { createStore } from "../store/store";
import {
  HandleResult,
  readApplication,
  readBlocked,
  readFriend,
  readGroup,
  readMember,
  readUser,
  Role,
  rowsOf,
  type Application,
  type BlockedUser,
  type FoundUser,
  type Friend,
  type Group,
  type Member,
} from "./records";
import { compareKeys } from "./sections";
import { friendKey, groupKey } from "./records";

export type ContactsClient = Pick<
  ImClient,
  | "getFriendList"
  | "getJoinedGroupList"
  | "getBlackList"
  | "getFriendApplicationListAsRecipient"
  | "getFriendApplicationListAsApplicant"
  | "addFriend"
  | "acceptFriendApplication"
  | "refuseFriendApplication"
  | "setFriendRemark"
  | "deleteFriend"
  | "addBlack"
  | "removeBlack"
  | "createGroup"
  | "getSpecifiedGroupsInfo"
  | "getSpecifiedGroupMembersInfo"
  | "getGroupMemberList"
  | "joinGroup"
  | "inviteUserToGroup"
  | "kickGroupMember"
  | "setGroupInfo"
  | "changeGroupMute"
  | "transferGroupOwner"
  | "quitGroup"
  | "dismissGroup"
  | "getUsersInfo"
>;

export interface ContactsState {
  friends: Friend[];
  groups: Group[];
  blacklist: BlockedUser[];
  recvApplications: Application[];
  sentApplications: Application[];
}

export interface ContactsDeps {
  client(): ContactsClient;
  /** The signed-in user's ID ("" when none). */
  selfID(): string;
  /** The platform's user search, or null when the active account has no platform token. */
  platformSearch(keyword: string): Promise<FoundUser[]> | null;
}

const empty = (): ContactsState => ({
  friends: [],
  groups: [],
  blacklist: [],
  recvApplications: [],
  sentApplications: [],
});

const byKey =
  <T>(keyOf: (item: T) => string) =>
  (a: T, b: T) =>
    compareKeys(keyOf(a), keyOf(b));
const newestFirst = (a: Application, b: Application) => b.createTime - a.createTime;

export const pendingRequestCount = (state: Pick<ContactsState, "recvApplications">) =>
  state.recvApplications.filter((application) => application.handleResult === HandleResult.pending).length;

export function createContactsStore(deps: ContactsDeps) {
  const store = createStore<ContactsState>(empty());
  const client = () => deps.client();

  const setFriends = (friends: Friend[]) => store.set({ friends: [...friends].sort(byKey(friendKey)) });
  const setGroups = (groups: Group[]) => store.set({ groups: [...groups].sort(byKey(groupKey)) });
  const setBlacklist = (blacklist: BlockedUser[]) => store.set({ blacklist });
  const setRecvApplications = (list: Application[]) =>
    store.set({ recvApplications: [...list].sort(newestFirst) });
  const setSentApplications = (list: Application[]) =>
    store.set({ sentApplications: [...list].sort(newestFirst) });

  async function reloadFriends(): Promise<void> {
    setFriends(rowsOf((await client().getFriendList(false)).data).map(readFriend));
  }
  async function reloadGroups(): Promise<void> {
    setGroups(rowsOf((await client().getJoinedGroupList()).data).map(readGroup));
  }
  async function reloadBlacklist(): Promise<void> {
    setBlacklist(rowsOf((await client().getBlackList()).data).map(readBlocked));
  }
  async function reloadApplications(): Promise<void> {
    const [received, sent] = await Promise.all([
      client().getFriendApplicationListAsRecipient(),
      client().getFriendApplicationListAsApplicant(),
    ]);
    setRecvApplications(rowsOf(received.data).map((row) => readApplication(row, "from")));
    setSentApplications(rowsOf(sent.data).map((row) => readApplication(row, "to")));
  }
  const ignore = () => undefined;
  const reloadContacts = () =>
    Promise.all(
      [reloadFriends(), reloadGroups(), reloadBlacklist(), reloadApplications()].map((load) =>
        load.catch(ignore),
      ),
    ).then(ignore);

  async function searchUsers(keyword: string): Promise<FoundUser[]> {
    const trimmed = keyword.trim();
    if (trimmed === "") return [];
    try {
      const found = await deps.platformSearch(trimmed);
      if (found && found.length > 0) return found;
    } catch {
      // falls through to the IM core's exact ID lookup
    }
    try {
      return rowsOf((await client().getUsersInfo([trimmed])).data)
        .map(readUser)
        .filter((user) => user.userID !== "");
    } catch {
      return [];
    }
  }

  const groupRecord = async (groupID: string): Promise<Group | null> => {
    const first = rowsOf((await client().getSpecifiedGroupsInfo([groupID])).data)[0];
    return first ? readGroup(first) : null;
  };

  return {
    store,
    reset: () => store.set(empty()),
    setFriends,
    setGroups,
    setBlacklist,
    setRecvApplications,
    setSentApplications,
    reloadFriends,
    reloadGroups,
    reloadBlacklist,
    reloadApplications,
    reloadContacts,
    searchUsers,
    async addFriend(toUserID: string, reqMsg = ""): Promise<void> {
      await client().addFriend({ toUserID, reqMsg });
      await reloadApplications();
    },
    async acceptRequest(fromUserID: string): Promise<void> {
      await client().acceptFriendApplication({ toUserID: fromUserID, handleMsg: "" });
      await Promise.all([reloadApplications(), reloadFriends()]);
    },
    async declineRequest(fromUserID: string): Promise<void> {
      await client().refuseFriendApplication({ toUserID: fromUserID, handleMsg: "" });
      await reloadApplications();
    },
    async setRemark(toUserID: string, remark: string): Promise<void> {
      await client().setFriendRemark({ toUserID, remark });
      await reloadFriends();
    },
    async deleteFriend(userID: string): Promise<void> {
      await client().deleteFriend(userID);
      await reloadFriends();
    },
    async block(toUserID: string): Promise<void> {
      await client().addBlack({ toUserID });
      await Promise.all([reloadBlacklist(), reloadFriends()]);
    },
    async unblock(userID: string): Promise<void> {
      await client().removeBlack(userID);
      await reloadBlacklist();
    },
    async createGroup(groupName: string, memberUserIDs: string[]): Promise<Group> {
      const answer = await client().createGroup({ memberUserIDs, groupInfo: { groupName, groupType: 2 } });
      await reloadGroups();
      return readGroup((answer.data ?? {}) as Record<string, unknown>);
    },
    groupInfo: groupRecord,
    async ownRole(groupID: string): Promise<number> {
      const self = deps.selfID();
      if (self === "") return Role.member;
      const answer = await client().getSpecifiedGroupMembersInfo({ groupID, userIDList: [self] });
      const first = rowsOf(answer.data)[0];
      return first ? readMember(first).roleLevel : Role.member;
    },
    async members(groupID: string): Promise<Member[]> {
      const answer = await client().getGroupMemberList({ groupID, filter: 0, offset: 0, count: 1000 });
      return rowsOf(answer.data).map(readMember);
    },
    async joinGroup(groupID: string): Promise<void> {
      await client().joinGroup({ groupID, reqMsg: "", joinSource: 3 });
    },
    async invite(groupID: string, userIDList: string[]): Promise<void> {
      await client().inviteUserToGroup({ groupID, reason: "", userIDList });
    },
    async removeMember(groupID: string, userIDList: string[]): Promise<void> {
      await client().kickGroupMember({ groupID, reason: "", userIDList });
    },
    async renameGroup(groupID: string, groupName: string): Promise<void> {
      await client().setGroupInfo({ groupID, groupName });
      await reloadGroups();
    },
    async setAnnouncement(groupID: string, notification: string): Promise<void> {
      await client().setGroupInfo({ groupID, notification });
    },
    async muteAll(groupID: string, isMute: boolean): Promise<void> {
      await client().changeGroupMute({ groupID, isMute });
    },
    async transferOwner(groupID: string, newOwnerUserID: string): Promise<void> {
      await client().transferGroupOwner({ groupID, newOwnerUserID });
    },
    async leaveGroup(groupID: string): Promise<void> {
      await client().quitGroup(groupID);
      await reloadGroups();
    },
    async dismissGroup(groupID: string): Promise<void> {
      await client().dismissGroup(groupID);
      await reloadGroups();
    },
  };
}

export type ContactsStore = ReturnType<typeof createContactsStore>;

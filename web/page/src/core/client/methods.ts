// How each client method turns the page's parameter record into the positional arguments of a core
// export (after the operation id). A record argument travels as JSON text; texts, numbers and flags as
// themselves. Methods that attach a file register it in the database worker's file map first.

type Param = Record<string, unknown>;

export interface MethodContext {
  /** Registers a picked file under a uuid in the worker's file map. */
  fileMapSet(uuid: string, file: Blob): Promise<unknown>;
}

export interface MethodRule {
  /** The core export it calls (the method's own name when omitted). */
  core?: string;
  /** False for methods that take no parameter (the operation id comes first). */
  param?: boolean;
  // Method syntax: each entry narrows the parameter to the record it expects.
  args?(param: unknown, context: MethodContext): unknown[] | Promise<unknown[]>;
  /** The result is a list whose first element is the answer. */
  first?: boolean;
}

const json = (value: unknown) => JSON.stringify(value);

// A record as JSON text; a text, number or flag as itself; nothing when absent.
export function asArgument(value: unknown): unknown {
  return value !== null && typeof value === "object" ? json(value) : value;
}

const fields =
  (...names: string[]) =>
  (param: Param) =>
    names.map((name) => asArgument(param[name]));

const none = { param: false as const, args: (): unknown[] => [] };

function fileName(file: unknown): string {
  return file instanceof File ? file.name : String((file as { name?: unknown } | null)?.name ?? "");
}

// The file's uuid becomes uuid + "/" + its name, the key under which the worker's file map holds it.
async function registerFile(context: MethodContext, uuid: unknown, file: unknown): Promise<string> {
  const key = `${String(uuid)}/${fileName(file)}`;
  await context.fileMapSet(key, file as Blob);
  return key;
}

async function withRegisteredFile(
  param: Param,
  context: MethodContext,
  uuidField: string,
  fileField: string,
) {
  const { [fileField]: file, ...rest } = param;
  return { ...rest, [uuidField]: await registerFile(context, param[uuidField], file) };
}

const DEFAULT_PUSH_INFO = {
  title: "You have a new message.",
  desc: "",
  ex: "",
  iOSPushSound: "+1",
  iOSBadgeCount: true,
};

const send: MethodRule = {
  args: (param: Param) => [
    json(param.message),
    param.recvID,
    param.groupID,
    json(param.offlinePushInfo ?? DEFAULT_PUSH_INFO),
    param.isOnlineOnly ?? false,
  ],
};

const setConversationField = (field: string, from: string = field): MethodRule => ({
  core: "setConversation",
  args: (param: Param) => [param.conversationID, json({ [field]: param[from] })],
});

const setGroupInfoField = (field: string, from: string): MethodRule => ({
  core: "setGroupInfo",
  args: (param: Param) => [json({ groupID: param.groupID, [field]: param[from] })],
});

// A creator whose record names its file under "uuid": the file is registered, the record goes on as JSON.
const byRegisteredFile = (core: string): MethodRule => ({
  core,
  args: async (param: Param, context: MethodContext) => [
    json(await withRegisteredFile(param, context, "uuid", "file")),
  ],
});

const groupApplications: MethodRule = {
  args: (param: unknown) => [json(param ?? { groupID: [], handleResults: [], offset: 0, count: 0 })],
};

export const METHODS = {
  // sign-in (login itself has its own path in the client)
  logout: none,
  getLoginStatus: { ...none, first: true },
  setAppBackgroundStatus: {},
  networkStatusChanged: none,

  // users
  getSelfUserInfo: none,
  setSelfInfo: {},
  SetSelfInfoEx: { core: "setSelfInfo" },
  setGlobalRecvMessageOpt: { core: "setSelfInfo", args: (opt: unknown) => [json({ globalRecvMsgOpt: opt })] },
  getUsersInfo: {},
  subscribeUsersStatus: {},
  unsubscribeUsersStatus: {},
  getSubscribeUsersStatus: none,
  getUserStatus: {},

  // message creation
  createTextMessage: {},
  createTextAtMessage: {
    args: (param: Param) => [
      param.text,
      json(param.atUserIDList),
      json(param.atUsersInfo),
      param.message ? json(param.message) : "",
    ],
  },
  createQuoteMessage: { args: (param: Param) => [param.text, param.message] },
  createAdvancedQuoteMessage: {},
  createAdvancedTextMessage: {},
  createMergerMessage: { args: fields("messageList", "title", "summaryList") },
  createForwardMessage: {},
  createCustomMessage: { args: fields("data", "extension", "description") },
  createCardMessage: {},
  createFaceMessage: { args: fields("index", "data") },
  createLocationMessage: { args: fields("description", "longitude", "latitude") },
  createImageMessageByURL: { args: fields("sourcePath", "sourcePicture", "bigPicture", "snapshotPicture") },
  createSoundMessageByURL: {},
  createVideoMessageByURL: {},
  createFileMessageByURL: {},
  createImageMessageByFile: {
    core: "createImageMessageByURL",
    async args(param: Param, context: MethodContext) {
      const source = param.sourcePicture as Param;
      const uuid = await registerFile(context, source.uuid, param.file);
      return [
        param.sourcePath,
        json({ ...source, uuid }),
        json(param.bigPicture),
        json(param.snapshotPicture),
      ];
    },
  },
  createSoundMessageByFile: byRegisteredFile("createSoundMessageByURL"),
  createFileMessageByFile: byRegisteredFile("createFileMessageByURL"),
  createVideoMessageByFile: {
    core: "createVideoMessageByURL",
    async args(param: Param, context: MethodContext) {
      const video = await withRegisteredFile(param, context, "videoUUID", "videoFile");
      return [json(await withRegisteredFile(video, context, "snapshotUUID", "snapshotFile"))];
    },
  },
  getAtAllTag: none,

  // messages and conversations
  sendMessage: send,
  sendMessageNotOss: send,
  markConversationMessageAsRead: {},
  markAllConversationMessageAsRead: none,
  markMessagesAsReadByMsgID: { args: (param: Param) => [param.conversationID, json(param.clientMsgIDList)] },
  getAllConversationList: none,
  getConversationListSplit: { args: fields("offset", "count") },
  getOneConversation: { args: fields("sessionType", "sourceID") },
  getMultipleConversation: {},
  deleteConversationAndDeleteAllMsg: {},
  clearConversationAndDeleteAllMsg: {},
  hideConversation: {},
  hideAllConversations: none,
  setConversationDraft: { args: fields("conversationID", "draftText") },
  setConversation: {
    args: (param: Param) => {
      const { conversationID, ...rest } = param;
      return [conversationID, json(rest)];
    },
  },
  pinConversation: setConversationField("isPinned"),
  setConversationEx: setConversationField("ex"),
  setConversationRecvMessageOpt: setConversationField("recvMsgOpt", "opt"),
  setConversationPrivateChat: setConversationField("isPrivateChat", "isPrivate"),
  setConversationBurnDuration: setConversationField("burnDuration"),
  setConversationIsMsgDestruct: setConversationField("isMsgDestruct"),
  setConversationMsgDestructTime: setConversationField("msgDestructTime"),
  getTotalUnreadMsgCount: none,
  getAdvancedHistoryMessageList: {},
  getAdvancedHistoryMessageListReverse: {},
  findMessageList: {},
  searchLocalMessages: {},
  searchConversation: {},
  revokeMessage: { args: fields("conversationID", "clientMsgID") },
  deleteMessage: { args: fields("conversationID", "clientMsgID") },
  deleteMessageFromLocalStorage: { args: fields("conversationID", "clientMsgID") },
  deleteAllMsgFromLocalAndSvr: none,
  deleteAllMsgFromLocal: none,
  insertSingleMessageToLocalStorage: { args: fields("message", "recvID", "sendID") },
  insertGroupMessageToLocalStorage: { args: fields("message", "groupID", "sendID") },
  setMessageLocalEx: { args: fields("conversationID", "clientMsgID", "localEx") },
  typingStatusUpdate: { args: fields("recvID", "msgTip") },
  changeInputStates: { args: fields("conversationID", "focus") },
  getInputStates: { args: fields("conversationID", "userID") },

  // friends
  getSpecifiedFriendsInfo: {},
  getFriendList: { args: (filterBlack: unknown) => [filterBlack ?? false] },
  getFriendListPage: { args: (param: Param) => [param.offset, param.count, param.filterBlack ?? false] },
  searchFriends: {},
  checkFriend: {},
  addFriend: {},
  updateFriends: {},
  setFriendRemark: {
    core: "updateFriends",
    args: (param: Param) => [json({ friendUserIDs: [param.toUserID], remark: param.remark })],
  },
  pinFriends: {
    core: "updateFriends",
    args: (param: Param) => [json({ friendUserIDs: param.toUserIDs, isPinned: param.isPinned })],
  },
  setFriendsEx: {
    core: "updateFriends",
    args: (param: Param) => [json({ friendUserIDs: param.toUserIDs, ex: param.ex })],
  },
  deleteFriend: {},
  getFriendApplicationListAsRecipient: {
    args: (param: unknown) => [json(param ?? { handleResults: [], offset: 0, count: 0 })],
  },
  getFriendApplicationListAsApplicant: { args: (param: unknown) => [json(param ?? { offset: 0, count: 0 })] },
  acceptFriendApplication: {},
  refuseFriendApplication: {},
  getBlackList: none,
  addBlack: { args: (param: Param) => [param.toUserID, param.ex ?? ""] },
  removeBlack: {},
  getFriendApplicationUnhandledCount: {},

  // groups
  createGroup: {},
  getSpecifiedGroupsInfo: {},
  joinGroup: { args: (param: Param) => [param.groupID, param.reqMsg, param.joinSource, param.ex ?? ""] },
  quitGroup: {},
  dismissGroup: {},
  changeGroupMute: { args: fields("groupID", "isMute") },
  changeGroupMemberMute: { args: fields("groupID", "userID", "mutedSeconds") },
  setGroupMemberInfo: {},
  setGroupMemberNickname: {
    core: "setGroupMemberInfo",
    args: (param: Param) => [
      json({ groupID: param.groupID, userID: param.userID, nickname: param.groupMemberNickname }),
    ],
  },
  setGroupMemberRoleLevel: {
    core: "setGroupMemberInfo",
    args: (param: Param) => [
      json({ groupID: param.groupID, userID: param.userID, roleLevel: param.roleLevel }),
    ],
  },
  getJoinedGroupList: none,
  getJoinedGroupListPage: { args: fields("offset", "count") },
  searchGroups: {},
  setGroupInfo: {},
  setGroupVerification: setGroupInfoField("needVerification", "verification"),
  setGroupLookMemberInfo: setGroupInfoField("lookMemberInfo", "rule"),
  setGroupApplyMemberFriend: setGroupInfoField("applyMemberFriend", "rule"),
  getGroupMemberList: { args: fields("groupID", "filter", "offset", "count") },
  getGroupMemberOwnerAndAdmin: {},
  getGroupMemberListByJoinTimeFilter: {},
  getSpecifiedGroupMembersInfo: { args: fields("groupID", "userIDList") },
  kickGroupMember: { args: fields("groupID", "reason", "userIDList") },
  transferGroupOwner: { args: fields("groupID", "newOwnerUserID") },
  inviteUserToGroup: { args: fields("groupID", "reason", "userIDList") },
  getGroupApplicationListAsRecipient: groupApplications,
  getGroupApplicationListAsApplicant: groupApplications,
  acceptGroupApplication: {},
  refuseGroupApplication: {},
  searchGroupMembers: {},
  isJoinGroup: {},
  getUsersInGroup: {},
  getGroupApplicationUnhandledCount: {},

  // other
  updateFcmToken: {},
  uploadFile: {
    async args(param: Param, context: MethodContext) {
      const request = await withRegisteredFile(param, context, "uuid", "file");
      return [json({ ...request, filepath: "", cause: "" })];
    },
  },
} satisfies Record<string, MethodRule>;

export type MethodName = keyof typeof METHODS;

// Message creators answer a list whose first element is the new message.
export function isMessageCreator(name: string): boolean {
  return name.startsWith("create") && name.includes("Message");
}

// The method's name with its first letter upper-case and all others lower-case.
export function eventNameOf(method: string): string {
  return method.charAt(0).toUpperCase() + method.slice(1).toLowerCase();
}

// The arguments after the operation id; a method without its own rule passes its parameter as is.
export async function coreArguments(
  rule: MethodRule,
  param: unknown,
  context: MethodContext,
): Promise<unknown[]> {
  if (rule.args) return await rule.args(param, context);
  return param === undefined ? [] : [asArgument(param)];
}

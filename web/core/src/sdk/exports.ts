// The exported functions of the core, in installation order, and the call convention: operation id
// first, a promise of the result, a rejection record {errCode, errMsg, operationID} on failure.
import { Context } from "../connection/context.ts";
import { ErrInternal, ImError } from "../connection/errors.ts";
import { newOperationID } from "../connection/longConn.ts";
import { ContentType, conversationIDOf, SessionType, type MsgStruct } from "../records/index.ts";
import { parseConfig } from "./config.ts";
import { badArgs, Failure, must, notSupported, NOT_LOGGED_IN_TEXT, rejection } from "./errors.ts";
import type { EventCallback } from "./emitter.ts";
import {
  createMessage,
  deleteMessage,
  findMessageList,
  getHistory,
  insertLocalMessage,
  markConversationRead,
  parseJson,
  parseMessage,
  revokeMessage,
  searchLocalMessages,
  sendMessage,
} from "./messaging.ts";
import { ImCore, type Session } from "./session.ts";

export const EXPORT_NAMES = [
  "initSDK",
  "login",
  "logout",
  "getLoginStatus",
  "setAppBackgroundStatus",
  "networkStatusChanged",
  "createTextMessage",
  "createImageMessage",
  "createImageMessageByURL",
  "createSoundMessageByURL",
  "createVideoMessageByURL",
  "createFileMessageByURL",
  "createCustomMessage",
  "createQuoteMessage",
  "createAdvancedQuoteMessage",
  "createAdvancedTextMessage",
  "createCardMessage",
  "createTextAtMessage",
  "createVideoMessage",
  "createFileMessage",
  "createMergerMessage",
  "createFaceMessage",
  "createForwardMessage",
  "createLocationMessage",
  "createVideoMessageFromFullPath",
  "createImageMessageFromFullPath",
  "createSoundMessageFromFullPath",
  "createFileMessageFromFullPath",
  "createSoundMessage",
  "getAtAllTag",
  "markConversationMessageAsRead",
  "markAllConversationMessageAsRead",
  "markMessagesAsReadByMsgID",
  "sendMessage",
  "sendMessageNotOss",
  "getAllConversationList",
  "getConversationListSplit",
  "getOneConversation",
  "deleteConversationAndDeleteAllMsg",
  "getAdvancedHistoryMessageList",
  "getAdvancedHistoryMessageListReverse",
  "getMultipleConversation",
  "hideConversation",
  "setConversationDraft",
  "setConversation",
  "getTotalUnreadMsgCount",
  "findMessageList",
  "revokeMessage",
  "typingStatusUpdate",
  "deleteMessageFromLocalStorage",
  "deleteMessage",
  "hideAllConversations",
  "deleteAllMsgFromLocalAndSvr",
  "deleteAllMsgFromLocal",
  "clearConversationAndDeleteAllMsg",
  "insertSingleMessageToLocalStorage",
  "insertGroupMessageToLocalStorage",
  "searchLocalMessages",
  "setMessageLocalEx",
  "searchConversation",
  "changeInputStates",
  "getInputStates",
  "createGroup",
  "getSpecifiedGroupsInfo",
  "joinGroup",
  "quitGroup",
  "dismissGroup",
  "changeGroupMute",
  "changeGroupMemberMute",
  "setGroupMemberInfo",
  "getJoinedGroupList",
  "getJoinedGroupListPage",
  "searchGroups",
  "setGroupInfo",
  "getGroupMemberList",
  "getGroupMemberOwnerAndAdmin",
  "getGroupMemberListByJoinTimeFilter",
  "getSpecifiedGroupMembersInfo",
  "kickGroupMember",
  "transferGroupOwner",
  "inviteUserToGroup",
  "getGroupApplicationListAsRecipient",
  "getGroupApplicationListAsApplicant",
  "acceptGroupApplication",
  "refuseGroupApplication",
  "searchGroupMembers",
  "isJoinGroup",
  "getUsersInGroup",
  "getGroupApplicationUnhandledCount",
  "getSelfUserInfo",
  "setSelfInfo",
  "getUsersInfo",
  "subscribeUsersStatus",
  "unsubscribeUsersStatus",
  "getSubscribeUsersStatus",
  "getUserStatus",
  "getSpecifiedFriendsInfo",
  "getFriendList",
  "getFriendListPage",
  "searchFriends",
  "checkFriend",
  "addFriend",
  "updateFriends",
  "deleteFriend",
  "getFriendApplicationListAsRecipient",
  "getFriendApplicationListAsApplicant",
  "acceptFriendApplication",
  "refuseFriendApplication",
  "getBlackList",
  "removeBlack",
  "addBlack",
  "getFriendApplicationUnhandledCount",
  "updateFcmToken",
  "uploadFile",
  "e2eeGetCallKey",
  "e2eeConversationEncrypted",
  "e2eeGetSafetyNumber",
  "e2eeMessageStatus",
  "e2eeRetryConversation",
  "e2eeConversationOpened",
  "e2eeListDevices",
  "e2eeDeviceID",
  "e2eeRevokeDevice",
  "e2eeExportHistory",
  "e2eeImportHistory",
  "e2eePrepareTransfer",
  "e2eeSendTransfer",
  "e2eeReceiveTransfer",
  "e2eeBackupCreate",
  "e2eeBackupRestore",
  "e2eeBackupExists",
  "e2eeBackupDelete",
] as const;

export type ExportName = (typeof EXPORT_NAMES)[number];
type Args = unknown[];
type Operation = (ctx: Context, args: Args) => Promise<unknown>;
type Row = Record<string, unknown>;

const text = (value: unknown, what: string): string => {
  if (typeof value !== "string") throw new Failure(badArgs(`${what} must be a text`));
  return value;
};
const record = (value: unknown, what: string) => parseJson<Record<string, unknown>>(value, what);
const json = (value: unknown) => JSON.stringify(value ?? null);
const anyRecord = { name: "data", decode: (data: unknown) => data as Record<string, unknown> };

/** The operations of every export; those left out of the table reject as not supported. */
export function operations(core: ImCore): Partial<Record<ExportName, Operation>> {
  const session = (): Session => {
    const current = core.session;
    if (!current) throw new Failure(new ImError(ErrInternal, NOT_LOGGED_IN_TEXT));
    return current;
  };
  // A REST call answered with the server's data (as JSON text, or picked out by `pick`).
  const rest =
    (
      path: string,
      body: (args: Args, s: Session) => unknown,
      pick?: (data: Record<string, unknown>) => unknown,
    ) =>
    async (ctx: Context, args: Args) => {
      const s = session();
      const data = must(await s.api(ctx, path, body(args, s), anyRecord)) ?? {};
      return pick ? pick(data) : json(data);
    };
  const done = (path: string, body: (args: Args, s: Session) => unknown) => rest(path, body, () => undefined);
  const create =
    (contentType: number, element: (args: Args) => Partial<MsgStruct>) => async (_ctx: Context, args: Args) =>
      createMessage(session(), contentType, element(args));
  const db = () => session().db;

  const friendList = async (ctx: Context, s: Session) =>
    (must(
      await s.api(
        ctx,
        "/friend/get_friend_list",
        { userID: s.userID, pagination: { pageNumber: 1, showNumber: 10000 } },
        anyRecord,
      ),
    )?.friendsInfo ?? []) as Row[];
  const joinedGroups = async (ctx: Context, s: Session) =>
    (must(
      await s.api(
        ctx,
        "/group/get_joined_group_list",
        { fromUserID: s.userID, pagination: { pageNumber: 1, showNumber: 10000 } },
        anyRecord,
      ),
    )?.groups ?? []) as Row[];
  const memberPage = (args: Args) => ({
    groupID: text(args[0], "group id"),
    filter: Number(args[1] ?? 0),
    pagination: {
      pageNumber: Math.floor(Number(args[2] ?? 0) / Math.max(Number(args[3] ?? 0), 1)) + 1,
      showNumber: Number(args[3] ?? 0),
    },
  });

  return {
    initSDK: async (_ctx, [configText]) => {
      const parsed = parseConfig(text(configText, "IMConfig"));
      // A refused configuration leaves none, so a later login cannot start.
      core.configure(parsed.ok ? parsed.value : undefined);
      must(parsed);
      return undefined;
    },
    login: async (ctx, [userID, token]) => {
      must(await core.login(ctx, text(userID, "user id"), text(token, "token")));
      return undefined;
    },
    logout: async (ctx) => {
      must(await core.logout(ctx));
      return undefined;
    },
    // Answered as a list, like the message creators: the page takes the first element.
    getLoginStatus: async () => [core.loginStatus],
    setAppBackgroundStatus: async (_ctx, [isBackground]) => {
      session().conn.SetBackground(isBackground === true);
      return undefined;
    },
    networkStatusChanged: async (ctx) => {
      session().conn.Close(ctx);
      return undefined;
    },

    createTextMessage: create(ContentType.Text, ([content]) => ({
      textElem: { content: text(content, "text") },
    })),
    createAdvancedTextMessage: create(ContentType.AdvancedText, ([content, entities]) => ({
      advancedTextElem: {
        text: text(content, "text"),
        messageEntityList: entities ? parseJson(entities, "entities") : [],
      },
    })),
    createTextAtMessage: create(ContentType.AtText, ([content, ids, users, quoted]) => ({
      atTextElem: {
        text: text(content, "text"),
        atUserList: ids ? parseJson<string[]>(ids, "mentioned user ids") : [],
        atUsersInfo: users ? parseJson(users, "mentioned users") : [],
        ...(typeof quoted === "string" && quoted ? { quoteMessage: parseMessage(quoted) } : {}),
        isAtSelf: false,
      },
    })),
    createQuoteMessage: create(ContentType.Quote, ([content, quoted]) => ({
      quoteElem: { text: text(content, "text"), quoteMessage: parseMessage(quoted) },
    })),
    createAdvancedQuoteMessage: create(ContentType.Quote, ([content, quoted, entities]) => ({
      quoteElem: {
        text: text(content, "text"),
        quoteMessage: parseMessage(quoted),
        messageEntityList: entities ? parseJson(entities, "entities") : [],
      },
    })),
    createMergerMessage: create(ContentType.Merger, ([list, title, summary]) => ({
      mergeElem: {
        multiMessage: parseJson<unknown[]>(list, "messages").map((item) =>
          parseMessage(JSON.stringify(item)),
        ),
        title: text(title, "title"),
        abstractList: parseJson<string[]>(summary, "summary lines"),
      },
    })),
    createForwardMessage: async (_ctx, [messageText]) => {
      const original = parseMessage(messageText);
      const [created] = await createMessage(session(), original.contentType, {});
      const fresh = parseMessage(created);
      const copy: MsgStruct = { ...original, ...pickCreation(fresh) };
      delete copy.groupID;
      delete copy.recvID;
      return [JSON.stringify(copy)];
    },
    createCustomMessage: create(ContentType.Custom, ([data, extension, description]) => ({
      customElem: {
        data: text(data, "data"),
        extension: String(extension ?? ""),
        description: String(description ?? ""),
      },
    })),
    createCardMessage: create(ContentType.Card, ([card]) => ({ cardElem: record(card, "card") })),
    createFaceMessage: create(ContentType.Face, ([index, data]) => ({
      faceElem: { index: Number(index), data: String(data ?? "") },
    })),
    createLocationMessage: create(ContentType.Location, ([description, longitude, latitude]) => ({
      locationElem: {
        description: String(description ?? ""),
        longitude: Number(longitude),
        latitude: Number(latitude),
      },
    })),
    createImageMessageByURL: create(ContentType.Picture, ([sourcePath, source, big, snapshot]) => ({
      pictureElem: {
        sourcePath: String(sourcePath ?? ""),
        sourcePicture: record(source, "source picture") as never,
        bigPicture: record(big, "big picture") as never,
        snapshotPicture: record(snapshot, "snapshot picture") as never,
      },
    })),
    createSoundMessageByURL: create(ContentType.Sound, ([element]) => ({
      soundElem: record(element, "sound") as never,
    })),
    createVideoMessageByURL: create(ContentType.Video, ([element]) => ({
      videoElem: record(element, "video") as never,
    })),
    createFileMessageByURL: create(ContentType.File, ([element]) => ({
      fileElem: record(element, "file") as never,
    })),
    getAtAllTag: async () => "AtAllTag",

    markConversationMessageAsRead: async (ctx, [conversationID]) =>
      markConversationRead(ctx, session(), text(conversationID, "conversation id")),
    markAllConversationMessageAsRead: async (ctx) => {
      const s = session();
      const all = must(await s.db.call<Row[]>("getAllConversationListDB"));
      for (const row of all)
        if (Number(row.unreadCount ?? 0) > 0) await markConversationRead(ctx, s, String(row.conversationID));
      return undefined;
    },
    markMessagesAsReadByMsgID: async (ctx, [conversationID, ids]) => {
      const s = session();
      const id = text(conversationID, "conversation id");
      const clientMsgIDs = parseJson<string[]>(ids, "client message ids");
      const rows = must(
        await s.db.call<Row[]>("getMessagesByClientMsgIDs", id, JSON.stringify(clientMsgIDs)),
      );
      const unread = rows.filter((row) => row.isRead !== true && row.sendID !== s.userID);
      const seqs = unread.map((row) => Number(row.seq)).filter((seq) => seq > 0);
      if (seqs.length > 0)
        must(await s.api(ctx, "/msg/mark_msgs_as_read", { userID: s.userID, conversationID: id, seqs }));
      must(
        await s.db.call(
          "markConversationMessageAsReadDB",
          id,
          JSON.stringify(unread.map((row) => row.clientMsgID)),
        ),
      );
      if (unread.length > 0) {
        await s.db.call("incrConversationUnreadCount", id, -unread.length);
        await s.store.announceChanged(ctx.operationID, id);
        await s.store.announceTotalUnread(ctx.operationID);
      }
      return undefined;
    },
    typingStatusUpdate: async (ctx, [recvID, msgTip]) => {
      const s = session();
      const [created] = await createMessage(s, ContentType.Typing, {
        typingElem: { msgTips: String(msgTip ?? "") },
      });
      await sendMessage(ctx, s, created, text(recvID, "receiver id"), "", "", true);
      return undefined;
    },
    hideAllConversations: async () => {
      const s = session();
      const all = must(await s.db.call<Row[]>("getAllConversationListDB"));
      for (const row of all)
        must(
          await s.db.call(
            "updateConversation",
            String(row.conversationID),
            JSON.stringify({ latestMsgSendTime: 0 }),
          ),
        );
      return undefined;
    },
    deleteAllMsgFromLocal: async (ctx) => {
      await clearAllLocal(ctx, session());
      return undefined;
    },
    deleteAllMsgFromLocalAndSvr: async (ctx) => {
      const s = session();
      must(await s.api(ctx, "/msg/user_clear_all_msg", { userID: s.userID, deleteSyncOpt: {} }));
      await clearAllLocal(ctx, s);
      return undefined;
    },
    sendMessage: async (ctx, args) =>
      sendMessage(ctx, session(), ...(args as [unknown, unknown, unknown, unknown, unknown])),
    sendMessageNotOss: async (ctx, args) =>
      sendMessage(
        ctx,
        session(),
        ...(args.slice(0, 5) as [unknown, unknown, unknown, unknown, unknown]),
        false,
      ),
    getAllConversationList: async () => json(must(await db().call("getAllConversationListDB"))),
    getConversationListSplit: async (_ctx, [offset, count]) =>
      json(must(await db().call("getConversationListSplitDB", Number(offset ?? 0), Number(count ?? 20)))),
    getOneConversation: async (_ctx, [sessionType, sourceID]) => {
      const s = session();
      const type = Number(sessionType);
      const source = text(sourceID, "source id");
      const conversationID =
        type === SessionType.Single
          ? conversationIDOf({ sessionType: type, sendID: s.userID, recvID: source })
          : conversationIDOf({ sessionType: type, groupID: source });
      if (!conversationID) throw new Failure(badArgs(`session type ${type}`));
      const found = must(await s.db.find<Row>("getConversation", conversationID));
      if (found) return json(found);
      const shown = type === SessionType.Single ? await s.names.user(source) : await s.names.group(source);
      const conversation = {
        conversationID,
        conversationType: type,
        userID: type === SessionType.Single ? source : "",
        groupID: type === SessionType.Single ? "" : source,
        showName: shown.name || source,
        faceURL: shown.faceURL,
        msgDestructTime: 604800,
      };
      must(await s.db.call("insertConversation", JSON.stringify(conversation)));
      return json(must(await s.db.call("getConversation", conversationID)));
    },
    getMultipleConversation: async (_ctx, [ids]) =>
      json(
        must(
          await db().call(
            "getMultipleConversationDB",
            JSON.stringify(parseJson<string[]>(ids, "conversation ids")),
          ),
        ),
      ),
    getTotalUnreadMsgCount: async () => must(await db().call<number>("getTotalUnreadMsgCountDB")),
    setConversationDraft: async (ctx, [conversationID, draft]) => {
      must(
        await db().call(
          "setConversationDraftDB",
          text(conversationID, "conversation id"),
          text(draft, "draft"),
        ),
      );
      await session().store.announceChanged(ctx.operationID, String(conversationID));
      return undefined;
    },
    setConversation: async (ctx, [conversationID, fieldsText]) => {
      const s = session();
      const id = text(conversationID, "conversation id");
      const fields = record(fieldsText, "conversation fields");
      const allowed = [
        "isPinned",
        "recvMsgOpt",
        "isPrivateChat",
        "burnDuration",
        "ex",
        "isMsgDestruct",
        "msgDestructTime",
        "groupAtType",
      ];
      const change = Object.fromEntries(Object.entries(fields).filter(([key]) => allowed.includes(key)));
      must(
        await s.api(ctx, "/conversation/set_conversations", {
          userIDs: [s.userID],
          conversation: { conversationID: id, ...change },
        }),
      );
      must(await s.db.call("updateConversation", id, JSON.stringify(change)));
      await s.store.announceChanged(ctx.operationID, id);
      return undefined;
    },
    hideConversation: async (ctx, [conversationID]) => {
      const id = text(conversationID, "conversation id");
      must(await db().call("updateConversation", id, JSON.stringify({ latestMsgSendTime: 0 })));
      return undefined;
    },
    deleteConversationAndDeleteAllMsg: async (ctx, [conversationID]) => {
      const s = session();
      const id = text(conversationID, "conversation id");
      await clearOnServer(ctx, s, [id]);
      must(await s.db.call("deleteConversationAllMessages", id));
      must(await s.db.call("deleteConversation", id));
      await s.store.announceTotalUnread(ctx.operationID);
      return undefined;
    },
    clearConversationAndDeleteAllMsg: async (ctx, [conversationID]) => {
      const s = session();
      const id = text(conversationID, "conversation id");
      await clearOnServer(ctx, s, [id]);
      must(await s.store.clearConversation(ctx.operationID, id));
      await s.store.announceTotalUnread(ctx.operationID);
      return undefined;
    },
    getAdvancedHistoryMessageList: async (ctx, [query]) => getHistory(ctx, session(), query, false),
    getAdvancedHistoryMessageListReverse: async (ctx, [query]) => getHistory(ctx, session(), query, true),
    findMessageList: async (_ctx, [list]) => findMessageList(session(), list),
    revokeMessage: async (ctx, [conversationID, clientMsgID]) =>
      revokeMessage(
        ctx,
        session(),
        text(conversationID, "conversation id"),
        text(clientMsgID, "client message id"),
      ),
    deleteMessage: async (ctx, [conversationID, clientMsgID]) =>
      deleteMessage(
        ctx,
        session(),
        text(conversationID, "conversation id"),
        text(clientMsgID, "client message id"),
        true,
      ),
    deleteMessageFromLocalStorage: async (ctx, [conversationID, clientMsgID]) =>
      deleteMessage(
        ctx,
        session(),
        text(conversationID, "conversation id"),
        text(clientMsgID, "client message id"),
        false,
      ),
    insertSingleMessageToLocalStorage: async (_ctx, [messageText, recvID, sendID]) =>
      insertLocalMessage(session(), messageText, text(recvID, "receiver id"), text(sendID, "sender id"), ""),
    insertGroupMessageToLocalStorage: async (_ctx, [messageText, groupID, sendID]) =>
      insertLocalMessage(session(), messageText, "", text(sendID, "sender id"), text(groupID, "group id")),
    searchLocalMessages: async (_ctx, [search]) => searchLocalMessages(session(), search),
    setMessageLocalEx: async (_ctx, [conversationID, clientMsgID, localEx]) => {
      must(
        await db().call(
          "updateColumnsMessage",
          text(conversationID, "conversation id"),
          text(clientMsgID, "client message id"),
          {
            localEx: text(localEx, "local ex"),
          },
        ),
      );
      return undefined;
    },
    searchConversation: async (_ctx, [keyword]) => {
      const word = text(keyword, "keyword").toLowerCase();
      const all = must(await db().call<Row[]>("getAllConversationListDB"));
      return json(
        all.filter((row) =>
          String(row.showName ?? "")
            .toLowerCase()
            .includes(word),
        ),
      );
    },
    changeInputStates: async (ctx, [conversationID, focus]) => {
      const s = session();
      const id = text(conversationID, "conversation id");
      const conversation = must(await s.db.find<Row>("getConversation", id));
      if (!conversation) throw new Failure(badArgs(`no conversation ${id}`));
      const [created] = await createMessage(s, ContentType.Typing, {
        typingElem: { msgTips: focus === true ? "yes" : "no" },
      });
      const single = Number(conversation.conversationType) === SessionType.Single;
      await sendMessage(
        ctx,
        s,
        created,
        single ? conversation.userID : "",
        single ? "" : conversation.groupID,
        "",
        true,
      );
      return undefined;
    },
    getInputStates: async (_ctx, [conversationID, userID]) =>
      json(
        session()
          .store.inputStates.get(text(conversationID, "conversation id"))
          ?.get(text(userID, "user id")) ?? [],
      ),

    // -- groups ----------------------------------------------------------------------------------
    createGroup: rest(
      "/group/create_group",
      ([req]) => record(req, "group request"),
      (data) => json(data.groupInfo ?? data),
    ),
    getSpecifiedGroupsInfo: rest(
      "/group/get_groups_info",
      ([ids]) => ({ groupIDs: parseJson(ids, "group ids") }),
      (data) => json(data.groupInfos ?? []),
    ),
    joinGroup: done("/group/join_group", ([groupID, reqMessage, joinSource, ex]) => ({
      groupID: text(groupID, "group id"),
      reqMessage: String(reqMessage ?? ""),
      joinSource: Number(joinSource ?? 0),
      ex: String(ex ?? ""),
    })),
    quitGroup: done("/group/quit_group", ([groupID]) => ({ groupID: text(groupID, "group id") })),
    dismissGroup: done("/group/dismiss_group", ([groupID]) => ({ groupID: text(groupID, "group id") })),
    changeGroupMute: async (ctx, [groupID, mute]) =>
      done(mute === true ? "/group/mute_group" : "/group/cancel_mute_group", () => ({
        groupID: text(groupID, "group id"),
      }))(ctx, []),
    changeGroupMemberMute: async (ctx, [groupID, userID, seconds]) =>
      done(Number(seconds) > 0 ? "/group/mute_group_member" : "/group/cancel_mute_group_member", () => ({
        groupID: text(groupID, "group id"),
        userID: text(userID, "user id"),
        mutedSeconds: Number(seconds),
      }))(ctx, []),
    setGroupMemberInfo: done("/group/set_group_member_info", ([info]) => ({
      members: [record(info, "member info")],
    })),
    getJoinedGroupList: async (ctx) => json(await joinedGroups(ctx, session())),
    getJoinedGroupListPage: async (ctx, [offset, count]) =>
      json(
        (await joinedGroups(ctx, session())).slice(
          Number(offset ?? 0),
          Number(offset ?? 0) + Number(count ?? 0),
        ),
      ),
    searchGroups: async (ctx, [param]) => {
      const search = record(param, "search");
      const words = ((search.keywordList as string[] | undefined) ?? []).map((word) => word.toLowerCase());
      const groups = await joinedGroups(ctx, session());
      return json(
        groups.filter((group) =>
          words.some(
            (word) =>
              (search.isSearchGroupName !== false &&
                String(group.groupName ?? "")
                  .toLowerCase()
                  .includes(word)) ||
              (search.isSearchGroupID === true &&
                String(group.groupID ?? "")
                  .toLowerCase()
                  .includes(word)),
          ),
        ),
      );
    },
    setGroupInfo: done("/group/set_group_info_ex", ([info]) => record(info, "group info")),
    getGroupMemberList: rest("/group/get_group_member_list", memberPage, (data) => json(data.members ?? [])),
    getSpecifiedGroupMembersInfo: rest(
      "/group/get_group_members_info",
      ([groupID, ids]) => ({ groupID: text(groupID, "group id"), userIDs: parseJson(ids, "user ids") }),
      (data) => json(data.members ?? []),
    ),
    kickGroupMember: done("/group/kick_group", ([groupID, reason, ids]) => ({
      groupID: text(groupID, "group id"),
      reason: String(reason ?? ""),
      kickedUserIDs: parseJson(ids, "user ids"),
    })),
    inviteUserToGroup: done("/group/invite_user_to_group", ([groupID, reason, ids]) => ({
      groupID: text(groupID, "group id"),
      reason: String(reason ?? ""),
      invitedUserIDs: parseJson(ids, "user ids"),
    })),
    transferGroupOwner: done("/group/transfer_group", ([groupID, newOwner], s) => ({
      groupID: text(groupID, "group id"),
      oldOwnerUserID: s.userID,
      newOwnerUserID: text(newOwner, "new owner"),
    })),
    getGroupApplicationListAsRecipient: rest(
      "/group/get_recv_group_applicationList",
      ([req], s) => ({ ...record(req ?? "{}", "request"), fromUserID: s.userID }),
      (data) => json(data.groupRequests ?? []),
    ),
    getGroupApplicationListAsApplicant: rest(
      "/group/get_user_req_group_applicationList",
      ([req], s) => ({ ...record(req ?? "{}", "request"), userID: s.userID }),
      (data) => json(data.groupRequests ?? []),
    ),
    acceptGroupApplication: done(
      "/group/group_application_response",
      ([groupID, fromUserID, handledMsg]) => ({
        groupID: text(groupID, "group id"),
        fromUserID: text(fromUserID, "applicant"),
        handledMsg: String(handledMsg ?? ""),
        handleResult: 1,
      }),
    ),
    refuseGroupApplication: done(
      "/group/group_application_response",
      ([groupID, fromUserID, handledMsg]) => ({
        groupID: text(groupID, "group id"),
        fromUserID: text(fromUserID, "applicant"),
        handledMsg: String(handledMsg ?? ""),
        handleResult: -1,
      }),
    ),
    getGroupMemberOwnerAndAdmin: async (ctx, [groupID]) => {
      const members = await allMembers(ctx, session(), text(groupID, "group id"));
      return json(members.filter((member) => Number(member.roleLevel) >= 60));
    },
    searchGroupMembers: async (ctx, [param]) => {
      const search = record(param, "search");
      const words = ((search.keywordList as string[] | undefined) ?? []).map((word) => word.toLowerCase());
      const members = await allMembers(ctx, session(), String(search.groupID ?? ""));
      const found = members.filter((member) =>
        words.some(
          (word) =>
            (search.isSearchMemberNickname !== false &&
              String(member.nickname ?? "")
                .toLowerCase()
                .includes(word)) ||
            (search.isSearchUserID === true &&
              String(member.userID ?? "")
                .toLowerCase()
                .includes(word)),
        ),
      );
      const offset = Number(search.offset ?? 0);
      const count = Number(search.count ?? 0) || found.length;
      return json(found.slice(offset, offset + count));
    },
    getUsersInGroup: async (ctx, [groupID, ids]) => {
      const members = new Set(
        (await allMembers(ctx, session(), text(groupID, "group id"))).map((member) => member.userID),
      );
      return json(parseJson<string[]>(ids, "user ids").filter((id) => members.has(id)));
    },
    isJoinGroup: async (ctx, [groupID]) =>
      (await joinedGroups(ctx, session())).some((group) => group.groupID === groupID),
    getGroupApplicationUnhandledCount: rest(
      "/group/get_group_application_unhandled_count",
      (_args, s) => ({ userID: s.userID, time: 0 }),
      (data) => Number(data.count ?? 0),
    ),

    // -- users -----------------------------------------------------------------------------------
    getSelfUserInfo: rest(
      "/user/get_users_info",
      (_args, s) => ({ userIDs: [s.userID] }),
      (data) => json(((data.usersInfo as Row[] | undefined) ?? [])[0] ?? {}),
    ),
    setSelfInfo: done("/user/update_user_info_ex", ([info], s) => ({
      userInfo: { ...record(info, "user info"), userID: s.userID },
    })),
    getUsersInfo: rest(
      "/user/get_users_info",
      ([ids]) => ({ userIDs: parseJson(ids, "user ids") }),
      (data) => json(data.usersInfo ?? []),
    ),

    // -- friends ---------------------------------------------------------------------------------
    getSpecifiedFriendsInfo: rest(
      "/friend/get_designated_friends",
      ([ids], s) => ({ ownerUserID: s.userID, friendUserIDs: parseJson(ids, "user ids") }),
      (data) => json(data.friendsInfo ?? []),
    ),
    getFriendList: async (ctx, [filterBlack]) => {
      const s = session();
      const friends = await friendList(ctx, s);
      if (filterBlack !== true) return json(friends);
      const blocked = await blackIDs(ctx, s);
      return json(
        friends.filter(
          (friend) =>
            !blocked.has(String(friend.friendUserID ?? (friend.friendUser as Row | undefined)?.userID)),
        ),
      );
    },
    getFriendListPage: async (ctx, [offset, count]) =>
      json(
        (await friendList(ctx, session())).slice(
          Number(offset ?? 0),
          Number(offset ?? 0) + Number(count ?? 0),
        ),
      ),
    searchFriends: async (ctx, [param]) => {
      const search = record(param, "search");
      const words = ((search.keywordList as string[] | undefined) ?? []).map((word) => word.toLowerCase());
      const friends = await friendList(ctx, session());
      const fields = [
        search.isSearchUserID === true ? "userID" : "",
        search.isSearchNickname !== false ? "nickname" : "",
        search.isSearchRemark === true ? "remark" : "",
      ].filter(Boolean);
      return json(
        friends.filter((friend) => {
          const flat: Row = { ...(friend.friendUser as Row | undefined), ...friend };
          return words.some((word) =>
            fields.some((field) =>
              String(flat[field] ?? "")
                .toLowerCase()
                .includes(word),
            ),
          );
        }),
      );
    },
    checkFriend: async (ctx, [ids]) => {
      const s = session();
      const friends = new Set(
        (await friendList(ctx, s)).map((friend) =>
          String(friend.friendUserID ?? (friend.friendUser as Row | undefined)?.userID),
        ),
      );
      return json(
        parseJson<string[]>(ids, "user ids").map((userID) => ({
          userID,
          result: friends.has(userID) ? 1 : 0,
        })),
      );
    },
    addFriend: done("/friend/add_friend", ([req], s) => ({
      ...record(req, "friend request"),
      fromUserID: s.userID,
    })),
    updateFriends: done("/friend/update_friends", ([req], s) => ({
      ...record(req, "friend update"),
      ownerUserID: s.userID,
    })),
    deleteFriend: done("/friend/delete_friend", ([userID], s) => ({
      ownerUserID: s.userID,
      friendUserID: text(userID, "user id"),
    })),
    // The server writes this one list's key with a capital F.
    getFriendApplicationListAsRecipient: rest(
      "/friend/get_friend_apply_list",
      ([req], s) => ({ ...record(req ?? "{}", "request"), userID: s.userID }),
      (data) => json(data.FriendRequests ?? data.friendRequests ?? []),
    ),
    getFriendApplicationListAsApplicant: rest(
      "/friend/get_self_friend_apply_list",
      ([req], s) => ({ ...record(req ?? "{}", "request"), userID: s.userID }),
      (data) => json(data.friendRequests ?? []),
    ),
    acceptFriendApplication: done("/friend/add_friend_response", ([req], s) => ({
      ...record(req, "response"),
      toUserID: s.userID,
      handleResult: 1,
    })),
    refuseFriendApplication: done("/friend/add_friend_response", ([req], s) => ({
      ...record(req, "response"),
      toUserID: s.userID,
      handleResult: -1,
    })),
    getBlackList: rest(
      "/friend/get_black_list",
      (_args, s) => ({ userID: s.userID, pagination: { pageNumber: 1, showNumber: 10000 } }),
      (data) => json(data.blacks ?? []),
    ),
    removeBlack: done("/friend/remove_black", ([userID], s) => ({
      ownerUserID: s.userID,
      blackUserID: text(userID, "user id"),
    })),
    addBlack: done("/friend/add_black", ([userID, ex], s) => ({
      ownerUserID: s.userID,
      blackUserID: text(userID, "user id"),
      ex: String(ex ?? ""),
    })),
    getFriendApplicationUnhandledCount: rest(
      "/friend/get_self_unhandled_apply_count",
      (_args, s) => ({ userID: s.userID, time: 0 }),
      (data) => Number(data.count ?? 0),
    ),
    uploadFile: async (ctx, [req]) => {
      const s = session();
      const request = record(req, "upload request");
      const uuid = String(request.uuid ?? "");
      const uploaded = await s.uploader.UploadFile(
        ctx,
        {
          filepath: String(request.filepath ?? ""),
          name: String(request.name ?? ""),
          contentType: String(request.contentType ?? ""),
          cause: String(request.cause ?? ""),
          uuid,
        },
        {
          UploadComplete: (size, sent) =>
            s.emitter.emit(
              "OnProgress",
              json({ uuid, progress: size > 0 ? Math.floor((sent * 100) / size) : 100 }),
              ctx.operationID,
            ),
        },
      );
      return json({ url: must(uploaded).url });
    },
    updateFcmToken: done("/third/fcm_update_token", ([token, expire], s) => ({
      platformID: s.config.platformID,
      fcmToken: text(token, "token"),
      account: s.userID,
      expireTime: Number(expire ?? 0),
    })),
  };

  async function allMembers(ctx: Context, s: Session, groupID: string): Promise<Row[]> {
    const data = must(
      await s.api(
        ctx,
        "/group/get_group_member_list",
        { groupID, filter: 0, pagination: { pageNumber: 1, showNumber: 10000 } },
        anyRecord,
      ),
    );
    return (data?.members as Row[] | undefined) ?? [];
  }

  async function clearAllLocal(ctx: Context, s: Session): Promise<void> {
    const all = must(await s.db.call<Row[]>("getAllConversationListToSync"));
    for (const row of all) must(await s.store.clearConversation(ctx.operationID, String(row.conversationID)));
    await s.store.announceTotalUnread(ctx.operationID);
  }

  async function clearOnServer(ctx: Context, s: Session, conversationIDs: string[]): Promise<void> {
    must(
      await s.api(ctx, "/msg/clear_conversation_msg", {
        userID: s.userID,
        conversationIDs,
        deleteSyncOpt: {},
      }),
    );
  }

  async function blackIDs(ctx: Context, s: Session): Promise<Set<string>> {
    const data = must(
      await s.api(
        ctx,
        "/friend/get_black_list",
        { userID: s.userID, pagination: { pageNumber: 1, showNumber: 10000 } },
        anyRecord,
      ),
    );
    return new Set(
      ((data?.blacks as Row[] | undefined) ?? []).map((black) =>
        String(black.blockUserID ?? (black.blackUserInfo as Row | undefined)?.userID),
      ),
    );
  }
}

function pickCreation(fresh: MsgStruct): Partial<MsgStruct> {
  const {
    clientMsgID,
    createTime,
    sendTime,
    sendID,
    senderPlatformID,
    senderNickname,
    senderFaceUrl,
    msgFrom,
    status,
  } = fresh;
  return {
    clientMsgID,
    createTime,
    sendTime,
    sendID,
    senderPlatformID,
    senderNickname,
    senderFaceUrl,
    msgFrom,
    status,
    seq: 0,
    isRead: false,
  };
}

/** Runs one export: logs it in development builds, and turns every failure into its rejection record. */
export function exportFunction(core: ImCore, name: ExportName, operation: Operation | undefined) {
  const { log, clock } = core.deps;
  return async (operationID: unknown, ...args: Args): Promise<unknown> => {
    const op = typeof operationID === "string" && operationID ? operationID : newOperationID(clock);
    log.debug(op, "call", { name, args });
    try {
      if (!operation) throw new Failure(notSupported(name));
      const result = await operation(Context.background(op), args);
      log.debug(op, "result", { name, result });
      return result;
    } catch (thrown) {
      const error =
        thrown instanceof Failure
          ? thrown.error
          : new ImError(ErrInternal, `Internal SDK error ${String(thrown)}`);
      log.debug(op, "failed", { name, error: error.text });
      throw rejection(op, error);
    }
  };
}

/** Installs `commonEventFunc` and then every export, in order, on the global object. */
export function installExports(core: ImCore, global: Record<string, unknown>): void {
  global.commonEventFunc = (callback: unknown) => {
    core.emitter.setCallback(typeof callback === "function" ? (callback as EventCallback) : undefined);
  };
  const table = operations(core);
  for (const name of EXPORT_NAMES) global[name] = exportFunction(core, name, table[name]);
}

// Message and conversation exports: creation, sending, history, read marks, revoke and delete,
// local inserts and search, input states, uploads.
import type { Context } from "../../connection/context.ts";
import { ContentType, conversationIDOf, SessionType, type MsgStruct } from "../../records/index.ts";
import { badArgs, Failure, must } from "../errors.ts";
import {
  createMessage,
  deleteMessage,
  findMessageList,
  getHistory,
  insertConversation,
  insertLocalMessage,
  markConversationRead,
  parseJson,
  parseMessage,
  revokeMessage,
  searchLocalMessages,
  sendMessage,
} from "../messaging.ts";
import type { Session } from "../session.ts";
import { uploadPercent } from "../upload.ts";
import { json, record, text, type Args, type Kit, type Operations, type Row } from "./kit.ts";

export function messageOperations({ session }: Kit): Operations {
  const create =
    (contentType: number, element: (args: Args) => Partial<MsgStruct>) => async (_ctx: Context, args: Args) =>
      createMessage(session(), contentType, element(args));
  const db = () => session().db;

  return {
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
      if (unread.length > 0) must(await s.store.recountBetweenBatches(ctx.operationID, { [id]: {} }));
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
      return s.store.exclusive(async () => {
        const found = must(await s.db.find<Row>("getConversation", conversationID));
        return json(found ?? (await insertConversation(s, conversationID, type, source)));
      });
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
      must(await s.store.exclusive(() => s.store.clearConversation(ctx.operationID, id)));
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
              json({ uuid, progress: uploadPercent(size, sent) }),
              ctx.operationID,
            ),
        },
      );
      return json({ url: must(uploaded).url });
    },
  };

  async function clearAllLocal(ctx: Context, s: Session): Promise<void> {
    const all = must(await s.db.call<Row[]>("getAllConversationListToSync"));
    for (const row of all)
      must(
        await s.store.exclusive(() => s.store.clearConversation(ctx.operationID, String(row.conversationID))),
      );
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
}

// The fields a forwarded copy takes from a freshly created message.
const CREATION_KEYS = [
  "clientMsgID",
  "createTime",
  "sendTime",
  "sendID",
  "senderPlatformID",
  "senderNickname",
  "senderFaceUrl",
  "msgFrom",
  "status",
] as const;

function pickCreation(fresh: MsgStruct): Partial<MsgStruct> {
  const picked: Partial<MsgStruct> = { seq: 0, isRead: false };
  for (const key of CREATION_KEYS) (picked as Record<string, unknown>)[key] = fresh[key];
  return picked;
}

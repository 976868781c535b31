// Message exports: creating messages, sending them with their status changes, history pages, read
// marks, revoke and delete, local inserts and search.
import type { Context } from "../connection/context.ts";
import { coreError, ErrNetworkTimeout, ImError, type Result } from "../connection/errors.ts";
import { WsSendMsg } from "../connection/frames.ts";
import { pauseUnless } from "../connection/longConn.ts";
import { MsgData, SendMsgResp } from "../connection/messages.ts";
import {
  ContentType,
  conversationIDOf,
  elementToContent,
  MessageStatus,
  messageFromJson,
  messageToJson,
  newLocalConversation,
  MSG_FROM_USER,
  SessionType,
  type LocalConversation,
  type MsgStruct,
} from "../records/index.ts";
import type { MediaEnc } from "../media/format.ts";
import { bytesToHex } from "../util/hex.ts";
import {
  conversationIDOfLocal,
  localFromRow,
  localFromStruct,
  structFromLocal,
  structJson,
  wireFromLocal,
  type LocalMessage,
} from "./convert.ts";
import { badArgs, Failure, must } from "./errors.ts";
import { refuseClosedGroup, shutsOutSender } from "./groupLife.ts";
import { countsAsUnread, refreshLatest } from "./store/unread.ts";
import type { MediaSealer } from "./hooks.ts";
import type { Session } from "./session.ts";
import { uploadPercent } from "./upload.ts";

type Row = Record<string, unknown>;

let sequence = 0;
/** Client message ids: 32 lower-case hex digits, unique per device. */
export function newClientMsgID(now: number): string {
  sequence = (sequence + 1) % 0x100000;
  const random = crypto.getRandomValues(new Uint8Array(8));
  const hex = bytesToHex(random);
  return (now.toString(16).padStart(11, "0") + sequence.toString(16).padStart(5, "0") + hex).slice(0, 32);
}

export function parseJson<T>(text: unknown, what: string): T {
  if (typeof text !== "string") throw new Failure(badArgs(`${what} must be a JSON text`));
  try {
    return JSON.parse(text) as T;
  } catch (error) {
    throw new Failure(badArgs(`${what}: ${String(error)}`));
  }
}

export function parseMessage(text: unknown): MsgStruct {
  if (typeof text !== "string") throw new Failure(badArgs("message must be a JSON text"));
  const parsed = messageFromJson(text);
  if (!parsed.ok) throw new Failure(badArgs(parsed.error));
  return parsed.value;
}

/** Addresses the message (in place) from `sendID` to a user or a group; answers its local row. */
function addressed(
  msg: MsgStruct,
  sendID: string,
  recvID: string,
  groupID: string,
  status: number,
): LocalMessage {
  msg.sendID = sendID;
  msg.recvID = groupID ? "" : recvID;
  msg.groupID = groupID;
  msg.sessionType = groupID ? SessionType.SuperGroup : SessionType.Single;
  msg.status = status;
  const contented = elementToContent(msg);
  if (!contented.ok) throw new Failure(badArgs(contented.error));
  return { ...localFromStruct(contented.value), recvID: groupID || recvID };
}

// -- creation ------------------------------------------------------------------------------------

/** A new message of the logged-in user with the given element; answered as [message JSON]. */
export async function createMessage(
  session: Session,
  contentType: number,
  element: Partial<MsgStruct>,
): Promise<string[]> {
  const now = session.deps.clock.now();
  const self = await session.names.user(session.userID);
  const msg: MsgStruct = {
    clientMsgID: newClientMsgID(now),
    createTime: now,
    sendTime: now,
    sessionType: 0,
    sendID: session.userID,
    msgFrom: MSG_FROM_USER,
    contentType,
    senderPlatformID: session.config.platformID,
    senderNickname: self.name,
    senderFaceUrl: self.faceURL,
    seq: 0,
    isRead: false,
    status: MessageStatus.Sending,
    ...element,
  };
  return [messageToJson(msg)];
}

// -- sending -------------------------------------------------------------------------------------

// Follows the code's own text ("Network timeout error"), so it reads on from it.
export const NO_SYNC_AFTER_RECONNECT =
  "— the link came back but did not sync in time, so the message was not sent again";

export async function sendMessage(
  ctx: Context,
  session: Session,
  messageText: unknown,
  recvID: unknown,
  groupID: unknown,
  offlinePushText: unknown,
  onlineOnly: unknown,
  withUploads = true,
): Promise<string> {
  const msg = parseMessage(messageText);
  // A message already sent (a forward) carries its uploaded files; they are neither sealed nor uploaded again.
  const uploaded = msg.status === MessageStatus.Sent;
  const receiver = typeof recvID === "string" ? recvID : "";
  const group = typeof groupID === "string" ? groupID : "";
  if (!receiver && !group) throw new Failure(badArgs("recvID and groupID are both empty"));
  const closed = group ? await refuseClosedGroup(ctx, session.db, session.groups, group) : undefined;
  if (closed) throw new Failure(closed);
  const local: LocalMessage = {
    ...addressed(msg, session.userID, receiver, group, MessageStatus.Sending),
    // Read once the peer's receipt says so.
    isRead: false,
  };
  const conversationID = conversationIDOfLocal(local);
  const { db } = session;
  const isOnlineOnly = onlineOnly === true;

  if (!isOnlineOnly) {
    let existing = must(await db.find<Row>("getMessage", conversationID, local.clientMsgID));
    if (existing && Number(existing.status) !== MessageStatus.Sent) {
      // Tried again: the server may have taken the first attempt and lost only its answer, which the
      // sync after the reconnect finds. Never sent before that sync answered, however long the link
      // is down: a send that cannot wait as long as it would for its link fails unsent.
      const [waitCtx, cancel] = ctx.withTimeout(session.deps.clock, session.conn.sendWaitMs);
      const synced = await session.syncedAfterConnect(waitCtx);
      cancel();
      if (!synced) throw new Failure(coreError(ErrNetworkTimeout, NO_SYNC_AFTER_RECONNECT));
      existing = must(await db.find<Row>("getMessage", conversationID, local.clientMsgID));
    }
    // Sent already: answered as it stands, never sent twice.
    if (existing && Number(existing.status) === MessageStatus.Sent) return structJson(localFromRow(existing));
    if (existing) must(await db.call("updateMessage", conversationID, JSON.stringify(local)));
    else must(await db.call("insertMessage", conversationID, JSON.stringify(local)));
    await db.call(
      "insertSendingMessage",
      JSON.stringify({ conversationID, clientMsgID: local.clientMsgID, ex: "" }),
    );
    await touchConversation(ctx, session, conversationID, local);
  }

  const outgoing: Partial<MsgData> = {
    ...wireFromLocal(local),
    options: isOnlineOnly ? { history: false, persistent: false } : {},
    ...(typeof offlinePushText === "string" && offlinePushText
      ? {
          offlinePushInfo: {
            ...{ title: "", desc: "", ex: "", iOSPushSound: "", iOSBadgeCount: false, signalInfo: "" },
            ...parseJson<object>(offlinePushText, "offline push info"),
          },
        }
      : {}),
  };
  if (withUploads && !uploaded && MEDIA_TYPES.has(local.contentType)) {
    // Refusal and sealing are decided before any upload: no clear byte of a message that must not go
    // out in clear ever reaches the object store.
    const sealing = (await session.deps.hooks.media?.(ctx, conversationID, outgoing)) ?? {
      ok: true,
      value: undefined,
    };
    const media = sealing.ok ? await uploadMedia(ctx, session, local, sealing.value) : sealing;
    if (!media.ok) {
      await settle(ctx, session, conversationID, { ...local, status: MessageStatus.Failed });
      throw new Failure(media.error);
    }
    local.content = media.value;
    outgoing.content = new TextEncoder().encode(media.value);
    must(
      await db.call("updateColumnsMessage", conversationID, local.clientMsgID, { content: local.content }),
    );
  }
  const refused = await session.deps.hooks.beforeSend(ctx, conversationID, outgoing);
  const answer = refused
    ? ({ ok: false, error: refused } as const)
    : await session.conn.SendReqWaitResp(ctx, MsgData, outgoing, WsSendMsg, SendMsgResp);
  if (!answer.ok) {
    if (isOnlineOnly) throw new Failure(answer.error);
    if (shutsOutSender(answer.error)) {
      // The group takes no message from this user: its row and its place in the sending list go, and the
      // conversation shows again the last message it really holds.
      await db.call("deleteConversationMsgs", conversationID, JSON.stringify([local.clientMsgID]));
      await db.call("deleteSendingMessage", conversationID, local.clientMsgID);
      await refreshLatest(db, session.store, ctx.operationID, conversationID, true);
    } else await settle(ctx, session, conversationID, { ...local, status: MessageStatus.Failed });
    throw new Failure(answer.error);
  }
  const sent: LocalMessage = {
    ...local,
    serverMsgID: answer.value.serverMsgID,
    sendTime: answer.value.sendTime || local.sendTime,
    status: MessageStatus.Sent,
  };
  if (!isOnlineOnly) {
    await settle(ctx, session, conversationID, sent);
    session.requestSync();
  }
  return structJson(sent);
}

const MEDIA_TYPES = new Set<number>([
  ContentType.Picture,
  ContentType.Sound,
  ContentType.Video,
  ContentType.File,
]);

/**
 * Uploads the files of a media message (each registered in the file map under its uuid), each sealed
 * first when a sealer is given; answers the new content.
 */
async function uploadMedia(
  ctx: Context,
  session: Session,
  local: LocalMessage,
  seal: MediaSealer | undefined,
): Promise<{ ok: true; value: string } | { ok: false; error: ImError }> {
  const element = parseJson<Record<string, unknown>>(local.content, "media element");
  const progress = (uuid: string) => ({
    UploadComplete: (size: number, sent: number) =>
      session.emitter.emit(
        "OnProgress",
        JSON.stringify({
          clientMsgID: local.clientMsgID,
          uuid,
          progress: uploadPercent(size, sent),
        }),
        ctx.operationID,
      ),
  });
  // Sealed first when the conversation asks for it: the sealed blob replaces the file under its uuid.
  const upload = async (
    uuid: string,
    kind: string,
  ): Promise<{ ok: true; value: { url: string; enc?: MediaEnc } } | { ok: false; error: ImError }> => {
    const sealed = seal ? await seal(uuid) : undefined;
    if (sealed && !sealed.ok) return sealed;
    const uploaded = await session.uploader.UploadFile(
      ctx,
      { filepath: "", name: `${kind}/${uuid}`, contentType: "", cause: "msg-" + kind, uuid },
      progress(uuid),
    );
    if (!uploaded.ok) return uploaded;
    return { ok: true, value: { url: uploaded.value.url, ...(sealed ? { enc: sealed.value } : {}) } };
  };
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  const withEnc = (key: string, enc: MediaEnc | undefined) => (enc ? { [key]: enc } : {});
  switch (local.contentType) {
    case ContentType.Picture: {
      const source = (element.sourcePicture ?? {}) as Record<string, unknown>;
      const uploaded = await upload(text(source.uuid), "picture");
      if (!uploaded.ok) return uploaded;
      const { url, enc } = uploaded.value;
      element.sourcePicture = { ...source, url };
      element.bigPicture = { ...source, ...(element.bigPicture as object), url };
      // A sealed picture has no server-made rendition: its snapshot is the source itself.
      element.snapshotPicture = enc ? { ...source, url } : { ...source, ...snapshotOf(url, source) };
      Object.assign(element, withEnc("zqSourceEnc", enc));
      break;
    }
    case ContentType.Sound:
    case ContentType.File: {
      const sound = local.contentType === ContentType.Sound;
      const uploaded = await upload(text(element.uuid), sound ? "voice" : "file");
      if (!uploaded.ok) return uploaded;
      element.sourceUrl = uploaded.value.url;
      Object.assign(element, withEnc("zqSourceEnc", uploaded.value.enc));
      break;
    }
    case ContentType.Video: {
      const video = await upload(text(element.videoUUID), "video");
      if (!video.ok) return video;
      element.videoUrl = video.value.url;
      Object.assign(element, withEnc("zqVideoEnc", video.value.enc));
      if (text(element.snapshotUUID)) {
        const snapshot = await upload(text(element.snapshotUUID), "snapshot");
        if (!snapshot.ok) return snapshot;
        element.snapshotUrl = snapshot.value.url;
        Object.assign(element, withEnc("zqSnapshotEnc", snapshot.value.enc));
      }
      break;
    }
  }
  return { ok: true, value: JSON.stringify(element) };
}

/** The picture's snapshot: a 640 by 640 rendition asked of the store by query, or the source when the address does not parse. */
function snapshotOf(url: string, source: Record<string, unknown>): Record<string, unknown> {
  try {
    const address = new URL(url);
    address.searchParams.set("type", "image");
    address.searchParams.set("width", "640");
    address.searchParams.set("height", "640");
    return { url: address.toString(), width: 640, height: 640 };
  } catch {
    return { ...source, url };
  }
}

/**
 * Sends a previous run left unfinished: nothing is sending them any more, so they are marked failed (the
 * user can send them again) instead of showing "sending" for ever. A send the server took anyway comes
 * back as sent with the next sync, which replaces the failed row.
 */
export async function failUnfinishedSends(session: Session): Promise<Result<number>> {
  const { db } = session;
  const listed = await db.call<Row[]>("getAllSendingMessages");
  if (!listed.ok) return listed;
  let failed = 0;
  for (const entry of Array.isArray(listed.value) ? listed.value : []) {
    const conversationID = String(entry.conversationID ?? "");
    const clientMsgID = String(entry.clientMsgID ?? "");
    const row = await db.find<Row>("getMessage", conversationID, clientMsgID);
    if (!row.ok) return row;
    if (row.value && Number(row.value.status) === MessageStatus.Sending) {
      const marked = await db.call("updateColumnsMessage", conversationID, clientMsgID, {
        status: MessageStatus.Failed,
      });
      if (!marked.ok) return marked;
      failed += 1;
    }
    const dropped = await db.call("deleteSendingMessage", conversationID, clientMsgID);
    if (!dropped.ok) return dropped;
  }
  return { ok: true, value: failed };
}

// The send's outcome: the row, the sending list and the conversation's latest message.
async function settle(
  ctx: Context,
  session: Session,
  conversationID: string,
  local: LocalMessage,
): Promise<void> {
  const { db } = session;
  const fields = { serverMsgID: local.serverMsgID, sendTime: local.sendTime, status: local.status };
  // The server's echo may have stored the seq already; only the send's own fields are written.
  await db.call("updateColumnsMessage", conversationID, local.clientMsgID, fields);
  await db.call("deleteSendingMessage", conversationID, local.clientMsgID);
  await touchConversation(ctx, session, conversationID, local);
}

/** Makes the message the conversation's latest (creating the conversation when needed) and announces it. */
async function touchConversation(
  ctx: Context,
  session: Session,
  conversationID: string,
  local: LocalMessage,
) {
  const { db, emitter } = session;
  const fields = { latestMsg: JSON.stringify(structFromLocal(local)), latestMsgSendTime: local.sendTime };
  if (!must(await db.find<Row>("getConversation", conversationID))) {
    const stored = await insertConversation(
      session,
      conversationID,
      local.sessionType,
      local.recvID,
      fields,
    ).catch(async (fault: unknown) => {
      // A batch of the conversation may have stored it while its name was looked up: then it is
      // updated as any existing one, and the send goes on.
      if (must(await db.find<Row>("getConversation", conversationID))) return undefined;
      throw fault;
    });
    if (stored) {
      emitter.emit("OnNewConversation", JSON.stringify([stored]), ctx.operationID);
      return;
    }
  }
  must(await db.call("updateConversation", conversationID, JSON.stringify(fields)));
  await session.store.announceChanged(ctx.operationID, conversationID);
}

/** Creates the conversation with a user or a group under the name the server gives; answers its row. */
export async function insertConversation(
  session: Session,
  conversationID: string,
  sessionType: number,
  peerID: string,
  fields: Partial<LocalConversation> = {},
): Promise<Row> {
  const single = sessionType === SessionType.Single;
  const shown = single ? await session.names.user(peerID) : await session.names.group(peerID);
  const conversation = newLocalConversation({
    conversationID,
    conversationType: sessionType,
    userID: single ? peerID : "",
    groupID: single ? "" : peerID,
    showName: shown.name || peerID,
    faceURL: shown.faceURL,
    ...fields,
  });
  must(await session.db.call("insertConversation", JSON.stringify(conversation)));
  return must(await session.db.call<Row>("getConversation", conversationID));
}

// -- reading -------------------------------------------------------------------------------------

/** Pulls one page of history makes at most, walking down past seqs that show nothing. */
export const HISTORY_PULLS_PER_PAGE = 10;

/** The lowest seq among stored rows, 0 when none has one. */
function lowestSeq(rows: Row[]): number {
  return rows.reduce<number>((min, row) => {
    const seq = Number(row.seq ?? 0);
    return seq > 0 && (min === 0 || seq < min) ? seq : min;
  }, 0);
}

export async function getHistory(
  ctx: Context,
  session: Session,
  queryText: unknown,
  reverse: boolean,
): Promise<string> {
  const query = parseJson<{ conversationID?: string; startClientMsgID?: string; count?: number }>(
    queryText,
    "history query",
  );
  const conversationID = query.conversationID ?? "";
  const count = query.count && query.count > 0 ? query.count : 20;
  let startTime = 0;
  // The newest seq known: the syncer's, or what the storing component already stored (a batch is
  // announced before the syncer moves on).
  const conversation = must(await session.db.find<Row>("getConversation", conversationID));
  let below = Math.max(session.syncer.syncedSeq(conversationID) ?? 0, Number(conversation?.maxSeq ?? 0));
  if (query.startClientMsgID) {
    const start = must(await session.db.find<Row>("getMessage", conversationID, query.startClientMsgID));
    if (!start) throw new Failure(badArgs(`no message ${query.startClientMsgID}`));
    startTime = Number(start.sendTime ?? 0);
    below = Number(start.seq ?? 0) - 1;
  }
  const page = () => session.db.call<Row[]>("getMessageList", conversationID, count, startTime, reverse);
  let rows = must(await page());
  let serverEnd = false;
  // Seqs below the page's start that are not stored yet are pulled from the server first, a span of
  // `count` at a time, down to the page's oldest row (a span holding rows stored hidden, typing
  // notices, shows fewer than its seqs, and the page then reaches below it: unstored seqs left between
  // would never be shown), or while the page is not full. A pull that brings nothing to a page that is
  // not full, or the bound on pulls, stops the walk.
  let top = reverse ? 0 : below;
  for (let pulls = 0; top > 0 && pulls < HISTORY_PULLS_PER_PAGE;) {
    const low = Math.max(top - count + 1, 1);
    const span = Array.from({ length: top - low + 1 }, (_, i) => low + i);
    top = low - 1;
    const stored = must(
      await session.db.call<Row[]>("getMessagesBySeqs", conversationID, JSON.stringify(span)),
    );
    const have = new Set(stored.map((row) => Number(row.seq)));
    const missing = span.filter((seq) => !have.has(seq));
    if (missing.length > 0) {
      pulls += 1;
      const pulled = await session.pullHistory(ctx, conversationID, [
        Math.min(...missing),
        Math.max(...missing),
      ]);
      // A pull that fails fails the page: what is stored may lack older messages, so it is no end.
      if (!pulled.ok) {
        session.deps.log.warn(ctx.operationID, "history pull failed", {
          conversationID,
          error: pulled.error.text,
        });
        throw new Failure(pulled.error);
      }
      serverEnd = pulled.value;
      rows = must(await page());
      const arrived = must(
        await session.db.call<Row[]>("getMessagesBySeqs", conversationID, JSON.stringify(missing)),
      );
      if (arrived.length === 0 && rows.length < count) break;
    }
    if (rows.length >= count && top < lowestSeq(rows)) break;
  }
  const messages = rows.map((row) => structFromLocal(localFromRow(row)));
  if (!reverse) messages.reverse();
  const lastMinSeq = lowestSeq(rows);
  // An empty page ends the history only where nothing lies below it.
  const isEnd =
    rows.length < count && (reverse || serverEnd || (rows.length > 0 ? lastMinSeq <= 1 : below <= 0));
  return JSON.stringify({ messageList: messages, isEnd, errCode: 0, errMsg: "", lastMinSeq });
}

export async function findMessageList(session: Session, listText: unknown): Promise<string> {
  const asked = parseJson<Array<{ conversationID: string; clientMsgIDList: string[] }>>(
    listText,
    "find list",
  );
  const findResultItems: Array<{ conversationID: string; messageList: MsgStruct[] }> = [];
  let totalCount = 0;
  for (const { conversationID, clientMsgIDList } of asked) {
    const rows = must(
      await session.db.call<Row[]>(
        "getMessagesByClientMsgIDs",
        conversationID,
        JSON.stringify(clientMsgIDList ?? []),
      ),
    );
    const messageList = rows
      .map((row) => localFromRow(row))
      .filter((row) => row.status !== MessageStatus.Deleted)
      .map(structFromLocal);
    totalCount += messageList.length;
    if (messageList.length > 0) findResultItems.push({ conversationID, messageList });
  }
  return JSON.stringify({ totalCount, findResultItems });
}

export async function searchLocalMessages(session: Session, searchText: unknown): Promise<string> {
  const search = parseJson<{
    conversationID?: string;
    keywordList?: string[];
    messageTypeList?: number[];
    searchTimePosition?: number;
    searchTimePeriod?: number;
    pageIndex?: number;
    count?: number;
  }>(searchText, "search");
  const keyword = (search.keywordList ?? [])[0] ?? "";
  const messageTypes = Array.isArray(search.messageTypeList) ? search.messageTypeList : [];
  if (keyword === "" && messageTypes.length === 0)
    throw new Failure(badArgs("a search needs a keyword or message types"));
  const count = search.count && search.count > 0 ? search.count : 20;
  const offset = Math.max((search.pageIndex ?? 1) - 1, 0) * count;
  const end =
    search.searchTimePosition && search.searchTimePosition > 0
      ? search.searchTimePosition * 1000
      : Number.MAX_SAFE_INTEGER;
  const start =
    search.searchTimePeriod && search.searchTimePeriod > 0
      ? Math.max(end - search.searchTimePeriod * 1000, 0)
      : 0;
  const conversations: Row[] = search.conversationID
    ? [
        must(await session.db.find<Row>("getConversation", search.conversationID)) ?? {
          conversationID: search.conversationID,
        },
      ]
    : must(await session.db.call<Row[]>("getAllConversationListDB"));
  // One call searches every conversation: the worker answers those with matches, in the order asked.
  const byID = new Map(
    conversations.map((conversation) => [String(conversation.conversationID), conversation]),
  );
  const matched = must(
    await session.db.call<{ conversationID: string; messages: Row[] }[]>(
      "searchMessagesOfConversations",
      JSON.stringify([...byID.keys()]),
      keyword,
      start,
      end,
      offset,
      count,
      JSON.stringify(messageTypes),
    ),
  );
  const found = matched.map(({ conversationID, messages }) => {
    const conversation = byID.get(conversationID) ?? {};
    const messageList = messages
      .map(localFromRow)
      .filter((row) => row.contentType < 1000)
      .map(structFromLocal);
    return {
      conversationID,
      messageCount: messageList.length,
      conversationType: conversation.conversationType ?? 0,
      showName: conversation.showName ?? "",
      faceURL: conversation.faceURL ?? "",
      messageList,
    };
  });
  const searchResultItems = found.filter((item) => item.messageCount > 0);
  const totalCount = searchResultItems.reduce((sum, item) => sum + item.messageCount, 0);
  return JSON.stringify({ totalCount, searchResultItems });
}

// -- read marks, revoke, delete ------------------------------------------------------------------

export async function markConversationRead(
  ctx: Context,
  session: Session,
  conversationID: string,
): Promise<void> {
  const { db } = session;
  const conversation = must(await db.find<Row>("getConversation", conversationID));
  if (!conversation) throw new Failure(badArgs(`no conversation ${conversationID}`));
  const maxSeq = must(await db.call<number>("checkConversationNormalMsgSeq", conversationID));
  const hadUnread = Number(conversation.unreadCount ?? 0) > 0;
  must(
    await session.api(ctx, "/msg/mark_conversation_as_read", {
      userID: session.userID,
      conversationID,
      hasReadSeq: maxSeq,
      seqs: [],
    }),
  );
  must(await db.call("markConversationAllMessageAsRead", conversationID, session.userID));
  must(await db.call("updateConversation", conversationID, JSON.stringify({ unreadCount: 0 })));
  if (hadUnread) {
    await session.store.announceChanged(ctx.operationID, conversationID);
    await session.store.announceTotalUnread(ctx.operationID);
  }
}

// The send answer carries no seq: a message just sent gets it from the next sync. Waits for it briefly,
// so recalling right after sending works instead of failing until the sync has run.
const SEQ_WAIT_MS = 5_000;
const SEQ_POLL_MS = 100;

async function numberedMessage(
  ctx: Context,
  session: Session,
  conversationID: string,
  clientMsgID: string,
): Promise<LocalMessage> {
  const started = session.deps.clock.now();
  for (;;) {
    const row = must(await session.db.find<Row>("getMessage", conversationID, clientMsgID));
    if (!row) throw new Failure(badArgs(`no message ${clientMsgID}`));
    const local = localFromRow(row);
    const waiting = local.status === MessageStatus.Sent && local.seq === 0;
    if (!waiting || session.deps.clock.now() - started >= SEQ_WAIT_MS) return local;
    session.requestSync();
    if (await pauseUnless(session.deps.clock, SEQ_POLL_MS, ctx)) return local;
  }
}

export async function revokeMessage(
  ctx: Context,
  session: Session,
  conversationID: string,
  clientMsgID: string,
) {
  const local = await numberedMessage(ctx, session, conversationID, clientMsgID);
  if (local.status !== MessageStatus.Sent || local.seq === 0)
    throw new Failure(badArgs("only a sent message can be revoked"));
  must(await session.api(ctx, "/msg/revoke_msg", { userID: session.userID, conversationID, seq: local.seq }));
  session.deps.encryption?.forgetSent(clientMsgID);
  // The notice that comes back rewrites the row and announces the revoke to every device.
}

export async function deleteMessage(
  ctx: Context,
  session: Session,
  conversationID: string,
  clientMsgID: string,
  fromServer: boolean,
): Promise<void> {
  const row = must(await session.db.find<Row>("getMessage", conversationID, clientMsgID));
  if (!row) throw new Failure(badArgs(`no message ${clientMsgID}`));
  const local = localFromRow(row);
  if (fromServer && local.seq > 0)
    must(
      await session.api(ctx, "/msg/delete_msgs", {
        userID: session.userID,
        conversationID,
        seqs: [local.seq],
      }),
    );
  must(
    await session.db.call("updateColumnsMessage", conversationID, clientMsgID, {
      status: MessageStatus.Deleted,
    }),
  );
  session.deps.encryption?.forgetSent(clientMsgID);
  if (countsAsUnread(local, session.userID) && !local.isRead) {
    await session.db.call("incrConversationUnreadCount", conversationID, -1);
    await session.store.announceTotalUnread(ctx.operationID);
  }
  await refreshLatest(session.db, session.store, ctx.operationID, conversationID);
}

export async function insertLocalMessage(
  session: Session,
  messageText: unknown,
  recvID: string,
  sendID: string,
  groupID: string,
): Promise<string> {
  const msg = parseMessage(messageText);
  const local = addressed(msg, sendID, recvID, groupID, MessageStatus.Sent);
  const conversationID = conversationIDOf(msg);
  must(await session.db.call("insertMessage", conversationID, JSON.stringify(local)));
  return structJson(local);
}

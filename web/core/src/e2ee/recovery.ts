// The IM core's callbacks for locked messages: rewriting a row stored while locked, reading a stored
// row for a resend, sending a hidden control message (a redelivery) and re-pulling locked rows.
import type { Context } from "../connection/context.ts";
import { ImError } from "../connection/errors.ts";
import { WsPullMsg, WsSendMsg } from "../connection/frames.ts";
import { newOperationID } from "../connection/longConn.ts";
import { GetSeqMessageReq, GetSeqMessageResp, MsgData, SendMsgResp } from "../connection/messages.ts";
import { localFromRow } from "../sdk/convert.ts";
import { newClientMsgID } from "../sdk/messaging.ts";
import { recount, refreshLatest } from "../sdk/store/unread.ts";
import type { Session } from "../sdk/session.ts";
import { DirectPeer } from "./conversations.ts";
import type { RepairOutcome } from "./locked.ts";
import type { Encryption } from "./lifecycle.ts";
import type { ManagerHooks } from "./manager.ts";
import { BEFORE_JOINING_REFUSED, beforeJoining, REFUSED, type RecoveredMessage } from "./ordered.ts";
import { IsHiddenPlaceholder, IsPlaceholder } from "./placeholders.ts";

export const REPAIR_ROWS = 200;
export const REPAIR_CHUNK = 50;
export const NO_TARGET_TEXT = "e2ee handshake: conversation id names no target";

type Row = Record<string, unknown>;
const encode = (text: string) => new TextEncoder().encode(text);
const decode = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const wrap = (cause: ImError, text: string, fields: Record<string, string> = {}) =>
  ImError.plain(
    `${text}: ${cause.text}${Object.entries(fields)
      .map(([key, value]) => ` ${key}=${value}`)
      .join("")}`,
  );

async function storedRow(session: Session, conversationID: string, clientMsgID: string) {
  const found = await session.db.find<Row>("getMessage", conversationID, clientMsgID);
  return found.ok ? (found.value ? localFromRow(found.value) : undefined) : found.error;
}

/** Rewrites a row stored as a placeholder with recovered content; "refused" for a third party's redelivery. */
export async function E2EERecoverMessage(
  session: Session,
  ctx: Context,
  conversationID: string,
  item: RecoveredMessage,
): Promise<ImError | typeof REFUSED | undefined> {
  const { log } = session.deps;
  if (item.ClientMsgID === "" || item.Content.length === 0) return undefined;
  const fields = { conversationID, clientMsgID: item.ClientMsgID };
  const row = await storedRow(session, conversationID, item.ClientMsgID);
  if (!(row && "clientMsgID" in row))
    return wrap(row ?? ImError.plain("no such row"), "e2ee recover: row not stored yet", fields);
  if (!IsPlaceholder(row.content)) return undefined;
  if (item.Redelivery && beforeJoining(row.content, row.sendTime, item.JoinedAt ?? 0)) {
    log.warn(ctx.operationID, BEFORE_JOINING_REFUSED, fields);
    return REFUSED;
  }
  if (item.Sender !== "" && item.Sender !== row.sendID && item.Sender !== session.userID) {
    log.warn(
      ctx.operationID,
      "e2ee ignored a redelivery from a device that neither wrote the message nor belongs to this account",
      { ...fields, from: item.Sender },
    );
    return REFUSED;
  }
  const update: Row = { content: decode(item.Content) };
  if (item.ContentType !== 0) update.contentType = item.ContentType;
  if (row.status === 4 && IsHiddenPlaceholder(row.content)) update.status = 2;
  const updated = await session.db.call("updateColumnsMessage", conversationID, item.ClientMsgID, update);
  if (!updated.ok) return wrap(updated.error, "e2ee recover message", fields);
  log.info(ctx.operationID, "e2ee recovered a message that was stored unreadable", {
    ...fields,
    contentType: item.ContentType,
  });
  // Another's row shown again, or now of another kind, may count as unread where its placeholder did
  // not (or the other way round). Counted directly: a rewrite may run inside the batch storing its row.
  const recounts = update.status !== undefined || (update.contentType ?? row.contentType) !== row.contentType;
  if (recounts && row.sendID !== session.userID)
    await recount(session.store, ctx.operationID, { [conversationID]: {} });
  try {
    // The preview follows the newest shown row; the list hears of a changed conversation, not a new message.
    await refreshLatest(session.db, session.store, ctx.operationID, conversationID);
  } catch (fault) {
    log.warn(ctx.operationID, "e2ee recover: refreshing the conversation preview failed", {
      conversationID,
      error: String(fault),
    });
  }
  return undefined;
}

/** A stored row that can be served again: not a placeholder, with content; its sender comes along. */
export async function E2EEReadMessage(session: Session, conversationID: string, clientMsgID: string) {
  const row = await storedRow(session, conversationID, clientMsgID);
  if (!(row && "clientMsgID" in row) || row.content === "" || IsPlaceholder(row.content)) return undefined;
  return {
    ContentType: row.contentType,
    Content: encode(row.content),
    SendTime: row.sendTime,
    Sender: row.sendID,
  };
}

/** Where a hidden control message of a conversation goes: (session type, receiver or group id). */
export function handshakeTarget(
  conversationID: string,
  selfID: string,
  conversation: { conversationType: number; userID: string; groupID: string } | undefined,
): [number, string] | undefined {
  if (conversation && conversation.conversationType === 1)
    return conversation.userID !== "" ? [1, conversation.userID] : undefined;
  if (conversation && conversation.conversationType !== 0)
    return conversation.groupID !== "" ? [conversation.conversationType, conversation.groupID] : undefined;
  const peer = DirectPeer(conversationID, selfID);
  if (peer !== "") return [1, peer];
  if (conversationID.startsWith("sg_") && conversationID.length > 3) return [3, conversationID.slice(3)];
  return undefined;
}

/** Sends one hidden control message straight to the server, without a local row. */
export async function E2EESendHandshake(
  session: Session,
  ctx: Context,
  conversationID: string,
  content: Uint8Array,
): Promise<ImError | undefined> {
  const found = await session.db.find<Row>("getConversation", conversationID);
  const record = found.ok ? found.value : undefined;
  const target = handshakeTarget(
    conversationID,
    session.userID,
    record
      ? {
          conversationType: Number(record.conversationType ?? 0),
          userID: String(record.userID ?? ""),
          groupID: String(record.groupID ?? ""),
        }
      : undefined,
  );
  if (!target) return ImError.plain(`${NO_TARGET_TEXT} conversationID=${conversationID}`);
  const [sessionType, to] = target;
  const now = session.deps.clock.now();
  const outgoing: Partial<MsgData> = {
    sendID: session.userID,
    clientMsgID: newClientMsgID(now),
    senderPlatformID: session.config.platformID,
    sessionType,
    ...(sessionType === 1 ? { recvID: to } : { groupID: to }),
    msgFrom: 100,
    contentType: 101,
    content,
    createTime: now,
    options: {
      unreadCount: false,
      conversationUpdate: false,
      senderConversationUpdate: false,
      offlinePush: false,
    },
  };
  const [sendCtx] = ctx.withOperationID(newOperationID(session.deps.clock));
  const answer = await session.conn.SendReqWaitResp(sendCtx, MsgData, outgoing, WsSendMsg, SendMsgResp);
  return answer.ok ? undefined : answer.error;
}

/** Re-pulls the newest locked rows (not tried before), 50 at a time, and rewrites what now opens. */
export async function E2EERepairLockedMessages(
  session: Session,
  encryption: Encryption,
  ctx: Context,
  conversationID: string,
  attempted: Set<number>,
): Promise<RepairOutcome> {
  const sealer = encryption.active;
  if (!sealer) return { repaired: 0, attempted: [] };
  const { log } = session.deps;
  const [repairCtx] =
    ctx.operationID === "" ? ctx.withOperationID(newOperationID(session.deps.clock)) : [ctx];
  const read = await session.db.find<Row[]>("getMessageList", conversationID, REPAIR_ROWS, 0, false);
  if (!read.ok) return { repaired: 0, attempted: [], error: wrap(read.error, "e2ee repair: read messages") };
  const seqs = (read.value ?? [])
    .map(localFromRow)
    .filter(
      (row) =>
        row.seq > 0 && row.contentType === 101 && IsPlaceholder(row.content) && !attempted.has(row.seq),
    )
    .map((row) => row.seq);
  if (seqs.length === 0) return { repaired: 0, attempted: [] };
  log.info(repairCtx.operationID, "e2ee repairing messages stored as locks", {
    conversationID,
    count: seqs.length,
  });
  const tried: number[] = [];
  let repaired = 0;
  for (let at = 0; at < seqs.length; at += REPAIR_CHUNK) {
    const chunk = seqs.slice(at, at + REPAIR_CHUNK);
    tried.push(...chunk);
    if (!session.conn.IsConnected()) continue;
    const pulled = await session.conn.SendReqWaitResp(
      repairCtx,
      GetSeqMessageReq,
      { userID: session.userID, conversations: [{ conversationID, seqs: chunk }], order: 0 },
      WsPullMsg,
      GetSeqMessageResp,
    );
    if (!pulled.ok)
      return { repaired, attempted: tried, error: wrap(pulled.error, "e2ee repair: pull by seq") };
    const msgs = pulled.value.msgs[conversationID]?.Msgs ?? [];
    if (msgs.length === 0) continue;
    await sealer.DecryptBatch(repairCtx, conversationID, msgs);
    for (const msg of msgs) {
      if (IsPlaceholder(msg.content)) continue;
      // The pulled message's sender goes along, so a redelivery's sender rule applies here too.
      const failed = await E2EERecoverMessage(session, repairCtx, conversationID, {
        ClientMsgID: msg.clientMsgID,
        ContentType: msg.contentType,
        Content: msg.content,
        Carrier: "",
        Sender: msg.sendID,
      });
      if (failed === undefined) repaired++;
      else if (failed !== REFUSED)
        log.warn(repairCtx.operationID, "e2ee repair could not store a recovered message", {
          conversationID,
          clientMsgID: msg.clientMsgID,
          error: failed.text,
        });
    }
  }
  if (repaired > 0)
    log.info(repairCtx.operationID, "e2ee repaired messages that were stored as locks", {
      conversationID,
      repaired,
      attempted: tried.length,
    });
  return { repaired, attempted: tried };
}

/** The manager's callbacks on the signed-in session. */
export function messageCallbacks(
  session: Session,
  encryption: Encryption | undefined,
): Pick<ManagerHooks, "rewriteMessage" | "readMessage" | "sendHandshake" | "repairLocked"> {
  return {
    rewriteMessage: (ctx, conversationID, item) => E2EERecoverMessage(session, ctx, conversationID, item),
    readMessage: (_ctx, conversationID, clientMsgID) => E2EEReadMessage(session, conversationID, clientMsgID),
    sendHandshake: (ctx, conversationID, content) => E2EESendHandshake(session, ctx, conversationID, content),
    repairLocked: async (ctx, conversationID, attempted) =>
      encryption
        ? E2EERepairLockedMessages(session, encryption, ctx, conversationID, attempted)
        : { repaired: 0, attempted: [] },
  };
}

// Unread counts and recalls: which messages count as unread, what a sync counts that it did not fetch,
// and what a recall leaves in place of its message (and whether it takes an unread one away).
import type { Context } from "../../connection/context.ts";
import type { Result } from "../../connection/errors.ts";
import type { MsgData } from "../../connection/messages.ts";
import { ContentType, MessageStatus, NOTIFICATION_CONTENT_TYPE_BEGIN } from "../../records/index.ts";
import { localFromRow, structFromLocal, type LocalMessage } from "../convert.ts";
import type { Db } from "../db.ts";
import type { StoreKit } from "./deps.ts";
import { detailOf, notificationDetail } from "./tips.ts";

export const RevokeNotification = 2101;

/**
 * Where a recalled message was found (stored here, still in its batch, or nowhere), the content a recall
 * leaves in its place and the name of who recalled it.
 */
export type Recalled = ({ where: "stored"; source: LocalMessage } | { where: "pending" | "absent" }) & {
  content: string;
  revokerNickname: string;
};

export function countsAsUnread(row: LocalMessage, loginUserID: string): boolean {
  return (
    row.sendID !== loginUserID &&
    row.status !== MessageStatus.Deleted &&
    row.contentType < NOTIFICATION_CONTENT_TYPE_BEGIN &&
    row.contentType !== ContentType.Typing
  );
}

/**
 * The unread count of a conversation read up to `readSeq`: the stored messages above it that count and
 * were not read, and the seqs above it up to the conversation's newest that are not stored (a sync
 * counted those unread without fetching them).
 */
export async function unreadAbove(
  kit: StoreKit,
  conversationID: string,
  readSeq: number,
): Promise<Result<number>> {
  const { db, loginUserID } = kit.deps;
  const conversation = await db.find<Record<string, unknown>>("getConversation", conversationID);
  if (!conversation.ok) return conversation;
  const maxSeq = Number(conversation.value?.maxSeq ?? 0);
  if (maxSeq <= readSeq) return { ok: true, value: 0 };
  const rows = await db.call<Record<string, unknown>[]>("getMessagesAboveSeq", conversationID, readSeq);
  if (!rows.ok) return rows;
  const above = rows.value.map(localFromRow);
  const stored = new Set(above.map((row) => row.seq).filter((seq) => seq <= maxSeq));
  const unfetched = maxSeq - readSeq - stored.size;
  return {
    ok: true,
    value: above.filter((row) => !row.isRead && countsAsUnread(row, loginUserID)).length + unfetched,
  };
}

/**
 * The seqs of a sync range that its pull left out (it answers only the newest few) and that lie above
 * the server's read seq: messages that arrived while this device was away, not stored yet but unread.
 */
export function unfetchedBelow(
  range: readonly [number, number] | undefined,
  fetched: MsgData[],
  readSeq: number,
): number {
  const seqs = fetched.map((msg) => msg.seq).filter((seq) => seq > 0);
  if (!range || seqs.length === 0) return 0;
  const lowestFetched = Math.min(...seqs);
  const from = Math.max(range[0], 1, readSeq + 1);
  return Math.max(0, lowestFetched - from);
}

/**
 * A revoke notice: the revoked message takes the notice's content and type and is announced. The
 * message may wait in this batch, unwritten (a sync after being away brings both): then it is
 * rewritten there, in `pending` and in `fresh`. Answers where the message was, if found.
 */
export async function revoked(
  kit: StoreKit,
  ctx: Context,
  conversationID: string,
  notice: LocalMessage,
  pending: LocalMessage[],
  fresh: LocalMessage[],
): Promise<Result<Recalled>> {
  const { db, emitter, names } = kit.deps;
  const tips = detailOf(notice);
  const clientMsgID = String(tips.clientMsgID ?? "");
  const revokerID = String(tips.revokerUserID ?? notice.sendID);
  const revoker = await names.user(revokerID);
  const revokerNickname = revoker.name || (notice.sendID === revokerID ? notice.senderNickName : "");
  // The recall names who made it wherever it is shown, also where the message itself never arrived.
  const content = withRevokerNickname(notice.content, revokerNickname);
  const rewrite = { contentType: RevokeNotification, content };
  let source: LocalMessage;
  let where: "stored" | "pending";
  const waiting = pending.findIndex((row) => row.clientMsgID === clientMsgID);
  if (waiting >= 0) {
    source = pending[waiting] as LocalMessage;
    const rewritten = { ...source, ...rewrite };
    pending[waiting] = rewritten;
    const shown = fresh.indexOf(source);
    if (shown >= 0) fresh[shown] = rewritten;
    where = "pending";
  } else {
    const target = await db.find<Record<string, unknown>>("getMessage", conversationID, clientMsgID);
    if (!target.ok) return target;
    if (!target.value) return { ok: true, value: { where: "absent", content, revokerNickname } };
    source = localFromRow(target.value);
    const updated = await db.call("updateColumnsMessage", conversationID, clientMsgID, rewrite);
    if (!updated.ok) return updated;
    where = "stored";
  }
  emitter.emit(
    "OnNewRecvMessageRevoked",
    JSON.stringify({
      revokerID,
      revokerRole: 0,
      clientMsgID,
      revokerNickname,
      revokeTime: tips.revokeTime ?? notice.sendTime,
      sourceMessageSendTime: source.sendTime,
      sourceMessageSendID: source.sendID,
      sourceMessageSenderNickname: source.senderNickName,
      sessionType: source.sessionType,
      seq: source.seq,
      ex: "",
      isAdminRevoke: tips.isAdminRevoke === true,
    }),
    ctx.operationID,
  );
  const recalled = { content, revokerNickname };
  return { ok: true, value: where === "stored" ? { where, source, ...recalled } : { where, ...recalled } };
}

/**
 * Whether the message a recall took away was counted unread: a stored one the user has not read, or one
 * never fetched above the server's read seq (a sync counts those without fetching them). One recalled
 * while still in its batch is rewritten there and counts nothing; nor does one the user recalled.
 */
export async function countedUnread(
  kit: StoreKit,
  ctx: Context,
  conversationID: string,
  notice: LocalMessage,
  recalled: Recalled,
  counting?: { readSeq: number },
): Promise<boolean> {
  const { loginUserID } = kit.deps;
  if (recalled.where === "stored")
    return !recalled.source.isRead && countsAsUnread(recalled.source, loginUserID);
  if (recalled.where === "pending") return false;
  const tips = detailOf(notice);
  if ((tips.revokerUserID ?? notice.sendID) === loginUserID) return false;
  const readSeq = counting?.readSeq ?? (await kit.serverReadSeqs(ctx, [conversationID])).get(conversationID);
  return readSeq !== undefined && Number(tips.seq ?? 0) > readSeq;
}

/**
 * The row a recall leaves of a message not stored here: the recall's content under the message's id and
 * seq, sent by who recalled it.
 */
export function recallInPlaceOf(notice: LocalMessage, recalled: Recalled): LocalMessage | undefined {
  const tips = detailOf(notice);
  const clientMsgID = typeof tips.clientMsgID === "string" ? tips.clientMsgID : "";
  if (clientMsgID === "") return undefined;
  return {
    ...notice,
    clientMsgID,
    serverMsgID: "",
    seq: Number(tips.seq ?? 0) || 0,
    sendID: typeof tips.revokerUserID === "string" ? tips.revokerUserID : notice.sendID,
    senderNickName: recalled.revokerNickname || notice.senderNickName,
    content: recalled.content,
    status: MessageStatus.Sent,
  };
}

/** A recall notice's content with the recaller's name in its detail; unchanged when unreadable or unnamed. */
export function withRevokerNickname(content: string, revokerNickname: string): string {
  if (revokerNickname === "") return content;
  const detail = notificationDetail(content);
  if (detail === undefined) return content;
  try {
    const tips = JSON.parse(detail || "{}") as unknown;
    if (typeof tips !== "object" || tips === null || Array.isArray(tips)) return content;
    return JSON.stringify({ detail: JSON.stringify({ ...tips, revokerNickname }) });
  } catch {
    return content;
  }
}

/**
 * After a delete or a recall the conversation shows the newest message its thread still shows. `withTime`:
 * the conversation also takes that message's time, for a message that was never the conversation's at all
 * (a send the server refused) and must not keep it at the top of the list.
 */
export async function refreshLatest(
  db: Db,
  store: Pick<StoreKit, "announceChanged">,
  operationID: string,
  conversationID: string,
  withTime = false,
): Promise<void> {
  const found = await db.find<Record<string, unknown>>("getLatestActiveMessage", conversationID, false);
  const latest = found.ok && found.value ? structFromLocal(localFromRow(found.value)) : undefined;
  const fields = {
    latestMsg: latest ? JSON.stringify(latest) : "",
    ...(withTime && latest ? { latestMsgSendTime: latest.sendTime } : {}),
  };
  await db.call("updateConversation", conversationID, JSON.stringify(fields));
  await store.announceChanged(operationID, conversationID);
}

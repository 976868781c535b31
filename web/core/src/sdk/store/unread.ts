// Unread counts and recalls: how every path has a conversation's unread count decided again from its
// rows, and what a recall leaves in place of its message.
import type { Context } from "../../connection/context.ts";
import type { Result } from "../../connection/errors.ts";
import { MessageStatus } from "../../records/index.ts";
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

/** What a path knows of a conversation's read position; the count itself is decided from the rows. */
export interface ReadFacts {
  /** The user has read up to this seq, here or on another device. */
  readSeq?: number;
  /** The user has read all the conversation holds (read here, or cleared). */
  readAll?: boolean;
  /** A conversation whose read position is not known yet starts counting above this seq. */
  knownFrom?: number;
}

export interface Recounted {
  conversationID: string;
  unreadCount: number;
  changed: boolean;
}

/**
 * The database step that sets the unread count of these conversations from their rows and read
 * positions (every conversation when none are given); it answers `Recounted` for each. The one place a
 * count is decided: paths report what they know, never move a count themselves.
 */
export function recountStep(
  loginUserID: string,
  facts?: Record<string, ReadFacts>,
): [name: string, loginUserID: string, facts: string | null] {
  const list =
    facts && Object.entries(facts).map(([conversationID, known]) => ({ conversationID, ...known }));
  return ["recountUnread", loginUserID, list === undefined ? null : JSON.stringify(list)];
}

/**
 * Counts every conversation again from its rows: a count an older version stored wrong (below 0, or
 * missing messages that came after a delete) is put right as the account opens.
 */
export async function recountEvery(db: Db, loginUserID: string): Promise<Result<Recounted[]>> {
  const [name, ...params] = recountStep(loginUserID);
  return db.call<Recounted[]>(name, ...params);
}

/**
 * Counts these conversations again and announces the ones whose count changed, and the total when any
 * did. Answers the conversations counted.
 */
export async function recount(
  kit: Pick<StoreKit, "deps" | "announceChanged" | "announceTotalUnread">,
  operationID: string,
  facts: Record<string, ReadFacts>,
): Promise<Result<Recounted[]>> {
  const [name, ...params] = recountStep(kit.deps.loginUserID, facts);
  const counted = await kit.deps.db.call<Recounted[]>(name, ...params);
  if (!counted.ok) {
    kit.deps.log.warn(operationID, "counting unread messages failed", { error: counted.error.text });
    return counted;
  }
  const changed = counted.value.filter((entry) => entry.changed);
  for (const entry of changed) await kit.announceChanged(operationID, entry.conversationID);
  if (changed.length > 0) await kit.announceTotalUnread(operationID);
  return counted;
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

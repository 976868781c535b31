// The sending list: every send from the moment it may reach the server until its outcome is known. A
// send that failed without being refused here (its answer lost on the way, the link gone under it, the
// program stopped) may still have been stored by the server: it stays listed, marked, until a sync has
// looked at every seq it could hold and matched it by its client id, or found it absent. A conversation
// with a listed send is pulled whole above its synced seq, so no sync passes over the send's seq
// without storing it.
import type { ImError, Result } from "../connection/errors.ts";
import type { Db } from "./db.ts";

/** The mark of a listed send that failed, its outcome unknown (its `ex` in the list). */
export const OUTCOME_UNKNOWN = "outcome unknown";

export interface PendingSend {
  conversationID: string;
  clientMsgID: string;
  /** Failed, its outcome unknown; false while the send is still going on. */
  unknown: boolean;
}

export async function pendingSends(db: Db): Promise<Result<PendingSend[]>> {
  const listed = await db.call<Array<Record<string, unknown>>>("getAllSendingMessages");
  if (!listed.ok) return listed;
  const entries = Array.isArray(listed.value) ? listed.value : [];
  return {
    ok: true,
    value: entries.map((entry) => ({
      conversationID: String(entry.conversationID ?? ""),
      clientMsgID: String(entry.clientMsgID ?? ""),
      unknown: entry.ex === OUTCOME_UNKNOWN,
    })),
  };
}

export const conversationsWithSends = (sends: readonly PendingSend[]): ReadonlySet<string> =>
  new Set(sends.map((send) => send.conversationID));

/** Whether the send is listed (going on, or its outcome unknown). */
export async function isPending(
  db: Db,
  conversationID: string,
  clientMsgID: string,
): Promise<Result<boolean>> {
  const pending = await pendingSends(db);
  if (!pending.ok) return pending;
  const listed = pending.value.some(
    (send) => send.conversationID === conversationID && send.clientMsgID === clientMsgID,
  );
  return { ok: true, value: listed };
}

export const listSend = (db: Db, conversationID: string, clientMsgID: string, unknown = false) =>
  db.call(
    "insertSendingMessage",
    JSON.stringify({ conversationID, clientMsgID, ex: unknown ? OUTCOME_UNKNOWN : "" }),
  );

export const unlistSend = (db: Db, conversationID: string, clientMsgID: string) =>
  db.call("deleteSendingMessage", conversationID, clientMsgID);

/**
 * After a sync that went through: each send whose outcome was unknown before it asked for the newest
 * seqs is known now in every conversation the sync brought up to those seqs (`caughtUp`): matched and
 * stored as sent, or never stored. It leaves the list.
 */
export async function settleLookedAt(
  db: Db,
  unknownBefore: readonly PendingSend[],
  caughtUp: (conversationID: string) => boolean,
): Promise<ImError | undefined> {
  for (const send of unknownBefore) {
    if (!send.unknown || !caughtUp(send.conversationID)) continue;
    const dropped = await unlistSend(db, send.conversationID, send.clientMsgID);
    if (!dropped.ok) return dropped.error;
  }
  return undefined;
}

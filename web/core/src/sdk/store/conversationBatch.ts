// Storing one conversation's part of a batch: its rows placed (new, already stored, typing, recalls),
// its conversation row brought up to date (latest message, unread count, max seq), both written in one
// transaction.
import type { Context } from "../../connection/context.ts";
import type { Result } from "../../connection/errors.ts";
import type { MsgData } from "../../connection/messages.ts";
import {
  ContentType,
  MessageStatus,
  newLocalConversation,
  SessionType,
  type LocalConversation,
} from "../../records/index.ts";
import {
  CLEAR_IN_ENCRYPTED_LOCAL_EX,
  localFromRow,
  localFromWire,
  readableRow,
  structFromLocal,
  type LocalMessage,
} from "../convert.ts";
import type { Arrival, StoreKit } from "./deps.ts";
import {
  recallInPlaceOf,
  recountStep,
  refreshLatest,
  revoked,
  RevokeNotification,
  type ReadFacts,
  type Recounted,
} from "./unread.ts";

/** What storing one conversation's part of a batch did. */
export interface StoredConversation {
  fresh: LocalMessage[];
  conversation?: LocalConversation;
  created: boolean;
  /** The conversation's unread count changed. */
  unreadChanged: boolean;
}

/** What placing a batch's rows left to write. */
interface Placed {
  fresh: LocalMessage[];
  toInsert: LocalMessage[];
  revokedStored: boolean;
}

/**
 * Stores one conversation's messages; answers once the write is sent, with the write's outcome to wait
 * for: the next conversation is prepared while this one is stored. `serverReadSeq`: a sync's batch knows
 * the server's read seq.
 */
export async function storeConversation(
  kit: StoreKit,
  ctx: Context,
  conversationID: string,
  wire: MsgData[],
  arrival: Arrival,
  existing: Map<string, LocalMessage>,
  serverReadSeq?: number,
  clearInEncrypted?: ReadonlySet<string>,
): Promise<Result<Promise<Result<StoredConversation>>>> {
  const { db, loginUserID } = kit.deps;
  const found = await db.find<Record<string, unknown>>("getConversation", conversationID);
  if (!found.ok) return found;
  const current = found.value as LocalConversation | undefined;
  const rows = shownRows(kit, ctx, conversationID, wire, arrival, clearInEncrypted);
  // What the user has read already is stored read: a page of history below the read position, or
  // messages a sync brings that were read on another device.
  const readUpTo = Math.max(readPositionOf(found.value) ?? -1, serverReadSeq ?? -1);
  for (const row of rows)
    if (row.sendID !== loginUserID && row.seq > 0 && row.seq <= readUpTo) row.isRead = true;
  const placed = await placeRows(kit, ctx, conversationID, rows, arrival, existing);
  if (!placed.ok) return placed;
  const { fresh, toInsert } = placed.value;
  // A stored message recalled: the conversation shows what its thread now shows.
  if (placed.value.revokedStored) await refreshLatest(db, kit, ctx.operationID, conversationID);
  // The batch's messages, its conversation and its count are written in one transaction: one commit,
  // and a program stopped meanwhile finds all or none (the sync fetches again what is missing).
  const writes: unknown[][] = [];
  if (toInsert.length > 0) writes.push(["batchInsertMessageList", conversationID, JSON.stringify(toInsert)]);
  const update =
    fresh.length > 0
      ? await conversationUpdate(kit, conversationID, rows, fresh, arrival, current)
      : undefined;
  if (update) writes.push(update.write);
  const conversation = update?.conversation ?? current;
  const recounted = conversation !== undefined && (writes.length > 0 || placed.value.revokedStored);
  if (recounted)
    writes.push(recountStep(loginUserID, { [conversationID]: readFacts(rows, arrival, serverReadSeq) }));
  const written = writes.length > 0 ? db.call<unknown[]>("runInTransaction", writes) : undefined;
  const settled = async (): Promise<Result<StoredConversation>> => {
    const answer = await written;
    if (answer && !answer.ok) return answer;
    if (toInsert.length > 0) await kit.deps.hooks.stored(ctx, conversationID, toInsert);
    // The count's step is the transaction's last.
    const [counted] = recounted ? ((answer?.value.at(-1) as Recounted[] | undefined) ?? []) : [];
    const unreadChanged = counted?.changed === true;
    // A page of older messages that moves nothing is not announced: the page would load the open
    // thread again, as it does on every change of the open conversation.
    const announced =
      conversation && (update || unreadChanged)
        ? { ...conversation, unreadCount: counted?.unreadCount ?? conversation.unreadCount }
        : undefined;
    return {
      ok: true,
      value: {
        fresh,
        ...(announced ? { conversation: announced } : {}),
        created: update?.created === true,
        unreadChanged,
      },
    };
  };
  return { ok: true, value: settled() };
}

/** The read position a conversation row holds; undefined while none is known. */
function readPositionOf(row: Record<string, unknown> | undefined): number | undefined {
  const position = row?.hasReadSeq;
  return position === null || position === undefined ? undefined : Number(position);
}

/**
 * What a batch tells the count of the read position: a sync's the server's read seq; a new message
 * without one, that a conversation never read starts counting at it. A page of history tells nothing.
 */
function readFacts(rows: LocalMessage[], arrival: Arrival, serverReadSeq?: number): ReadFacts {
  if (serverReadSeq !== undefined) return { readSeq: serverReadSeq };
  if (arrival === "history") return {};
  const seqs = rows.map((row) => row.seq).filter((seq) => seq > 0);
  return seqs.length > 0 ? { knownFrom: Math.min(...seqs) - 1 } : {};
}

/** The rows of a batch's messages, oldest first, as they are stored. */
function shownRows(
  kit: StoreKit,
  ctx: Context,
  conversationID: string,
  wire: MsgData[],
  arrival: Arrival,
  clearInEncrypted?: ReadonlySet<string>,
): LocalMessage[] {
  const rows: LocalMessage[] = [];
  // Oldest first, whatever order the server answered in: a recall then finds its message in the batch
  // before it, so neither counts as unread.
  for (const msg of [...wire].sort((a, b) => a.seq - b.seq)) {
    const row = localFromWire(msg);
    if (clearInEncrypted?.has(msg.clientMsgID)) row.localEx = CLEAR_IN_ENCRYPTED_LOCAL_EX;
    // New and synced messages that cannot be read for their type still show (as a placeholder).
    const shown = arrival === "history" ? row : readableRow(row);
    if (shown) rows.push(shown);
    else
      kit.deps.log.warn(ctx.operationID, "placeholder for an unparsable message failed", {
        conversationID,
        clientMsgID: row.clientMsgID,
      });
  }
  return rows;
}

/**
 * Places each row: a new message is inserted, one stored already only settles its server fields, a
 * typing message changes an input state, a recall rewrites its message.
 */
async function placeRows(
  kit: StoreKit,
  ctx: Context,
  conversationID: string,
  rows: LocalMessage[],
  arrival: Arrival,
  existing: Map<string, LocalMessage>,
): Promise<Result<Placed>> {
  const { db, log } = kit.deps;
  const placed: Placed = { fresh: [], toInsert: [], revokedStored: false };
  const { fresh, toInsert } = placed;
  const taken = await takenSeqs(kit, conversationID, rows, existing);
  if (!taken.ok) return taken;
  for (const row of rows) {
    const stored = existing.get(row.clientMsgID);
    if (!stored && row.seq > 0) {
      // One seq holds one message: another one claiming it (a server's mistake or worse) is not stored.
      if (taken.value.has(row.seq)) {
        log.warn(ctx.operationID, "message at a seq another message holds, not stored", {
          conversationID,
          clientMsgID: row.clientMsgID,
          seq: row.seq,
        });
        continue;
      }
      taken.value.add(row.seq);
    }
    if (row.contentType === ContentType.Typing) {
      // Only news when it comes fresh; kept as a hidden row so its seq is accounted for.
      if (!stored && arrival === "online") kit.typing(ctx, conversationID, row);
      if (!stored && row.seq > 0) toInsert.push({ ...row, status: MessageStatus.Deleted });
      continue;
    }
    if (stored) {
      // Our own message coming back, or a range pulled again: only the server's fields settle.
      if (
        stored.status !== MessageStatus.Deleted &&
        (stored.seq !== row.seq || stored.status !== MessageStatus.Sent)
      ) {
        const updated = await db.call("updateColumnsMessage", conversationID, row.clientMsgID, {
          serverMsgID: row.serverMsgID,
          seq: row.seq,
          sendTime: row.sendTime,
          status: MessageStatus.Sent,
        });
        if (!updated.ok) return updated;
      }
      continue;
    }
    if (row.contentType === RevokeNotification) {
      const recall = await revoked(kit, ctx, conversationID, row, toInsert, fresh);
      if (!recall.ok) return recall;
      placed.revokedStored ||= recall.value.where === "stored";
      if (recall.value.where === "absent") {
        // The sync after being away fetches the notice, not the older message: the recall stands
        // in its place (at the notice's time), so a later pull of the message finds it stored.
        const inPlace = recallInPlaceOf(row, recall.value);
        if (inPlace && !existing.has(inPlace.clientMsgID)) {
          existing.set(inPlace.clientMsgID, inPlace);
          toInsert.push(inPlace);
          fresh.push(inPlace);
        }
      }
      toInsert.push({ ...row, status: MessageStatus.Deleted });
      continue;
    }
    existing.set(row.clientMsgID, row);
    toInsert.push(row);
    if (row.status !== MessageStatus.Deleted) fresh.push(row);
  }
  return { ok: true, value: placed };
}

/**
 * The conversation row's write for what was placed: a new conversation, or the stored one with its max
 * seq and latest message moved on (its count is decided after, from the rows). Nothing when the stored
 * one would stay as it is.
 */
async function conversationUpdate(
  kit: StoreKit,
  conversationID: string,
  rows: LocalMessage[],
  fresh: LocalMessage[],
  arrival: Arrival,
  current: LocalConversation | undefined,
): Promise<{ write: unknown[]; conversation: LocalConversation; created: boolean } | undefined> {
  const newest = fresh.reduce<LocalMessage | undefined>(
    (a, b) => (a === undefined || b.sendTime >= a.sendTime ? b : a),
    undefined,
  );
  const maxSeq = Math.max(...rows.map((row) => row.seq));
  if (!current) {
    if (!newest) return undefined;
    const conversation = await newConversation(kit, conversationID, newest, maxSeq);
    return { write: ["insertConversation", JSON.stringify(conversation)], conversation, created: true };
  }
  const fields: Partial<LocalConversation> = { maxSeq: Math.max(Number(current.maxSeq ?? 0), maxSeq) };
  if (newest && newest.sendTime >= Number(current.latestMsgSendTime ?? 0) && arrival !== "history") {
    fields.latestMsg = JSON.stringify(structFromLocal(newest));
    fields.latestMsgSendTime = newest.sendTime;
  }
  const row = current as unknown as Record<string, unknown>;
  if (Object.entries(fields).every(([key, value]) => row[key] === value)) return undefined;
  return {
    write: ["updateColumnsConversation", conversationID, JSON.stringify(fields)],
    conversation: { ...current, ...fields },
    created: false,
  };
}

async function newConversation(
  kit: StoreKit,
  conversationID: string,
  newest: LocalMessage,
  maxSeq: number,
): Promise<LocalConversation> {
  const { loginUserID, names } = kit.deps;
  const single = newest.sessionType === SessionType.Single;
  const peer = single ? (newest.sendID === loginUserID ? newest.recvID : newest.sendID) : "";
  const groupID = single ? "" : newest.recvID;
  const shown = single ? await names.user(peer) : await names.group(groupID);
  return newLocalConversation({
    conversationID,
    conversationType: newest.sessionType,
    userID: peer,
    groupID,
    showName:
      shown.name || (single && newest.sendID === peer ? newest.senderNickName : "") || peer || groupID,
    faceURL: shown.faceURL,
    latestMsg: JSON.stringify(structFromLocal(newest)),
    latestMsgSendTime: newest.sendTime,
    maxSeq,
  });
}

/** The seqs of a batch's new messages that stored rows of other messages hold already. */
async function takenSeqs(
  kit: StoreKit,
  conversationID: string,
  rows: LocalMessage[],
  existing: Map<string, LocalMessage>,
): Promise<Result<Set<number>>> {
  const seqs = rows.filter((row) => row.seq > 0 && !existing.has(row.clientMsgID)).map((row) => row.seq);
  if (seqs.length === 0) return { ok: true, value: new Set() };
  const found = await kit.deps.db.call<Record<string, unknown>[]>(
    "getMessagesBySeqs",
    conversationID,
    JSON.stringify(seqs),
  );
  if (!found.ok) return found;
  return { ok: true, value: new Set(found.value.map((row) => Number(row.seq))) };
}

/** The stored rows of a batch's messages, by client message id. */
export async function storedRows(
  kit: StoreKit,
  conversationID: string,
  wire: MsgData[],
): Promise<Result<Map<string, LocalMessage>>> {
  const known = await kit.deps.db.call<Record<string, unknown>[]>(
    "getMessagesByClientMsgIDs",
    conversationID,
    JSON.stringify(wire.map((msg) => msg.clientMsgID)),
  );
  if (!known.ok) return known;
  return {
    ok: true,
    value: new Map(known.value.map((row) => [String(row.clientMsgID), localFromRow(row)])),
  };
}

// A history pull that brings messages stored hidden replaces the rows standing at their seqs (the
// placeholders of a gap), so one seq never shows twice.
export async function collapseGapPlaceholders(
  kit: StoreKit,
  ctx: Context,
  conversationID: string,
  msgs: MsgData[],
): Promise<void> {
  const seqs = msgs
    .filter((msg) => msg.status === MessageStatus.Deleted && msg.seq !== 0)
    .map((msg) => msg.seq);
  if (seqs.length === 0) return;
  const { db, log } = kit.deps;
  const rows = await db.call<Record<string, unknown>[]>(
    "getMessagesBySeqs",
    conversationID,
    JSON.stringify(seqs),
  );
  const pulledIDs = new Set(msgs.map((msg) => msg.clientMsgID));
  const ids = rows.ok
    ? rows.value.map((row) => String(row.clientMsgID)).filter((id) => !pulledIDs.has(id))
    : [];
  const removed = rows.ok
    ? await db.call("deleteConversationMsgs", conversationID, JSON.stringify(ids))
    : rows;
  if (!removed.ok)
    log.warn(ctx.operationID, "collapse gap placeholders failed", {
      conversationID,
      error: removed.error.text,
    });
}

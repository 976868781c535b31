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
  countedUnread,
  countsAsUnread,
  recallInPlaceOf,
  refreshLatest,
  revoked,
  RevokeNotification,
} from "./unread.ts";

/** What storing one conversation's part of a batch did. */
export interface StoredConversation {
  fresh: LocalMessage[];
  conversation?: LocalConversation;
  created: boolean;
  unread: number;
}

/** How a sync's batch counts unread messages: above the server's read seq, fetched or not. */
export interface Counting {
  readSeq: number;
  unfetched: number;
}

/** What placing a batch's rows left to write and to count. */
interface Placed {
  fresh: LocalMessage[];
  toInsert: LocalMessage[];
  revokedStored: boolean;
  /** Recalls of messages counted unread: nothing is left to read there. */
  recalledUnread: number;
}

/**
 * Stores one conversation's messages; answers once the write is sent, with the write's outcome to wait
 * for: the next conversation is prepared while this one is stored.
 */
export async function storeConversation(
  kit: StoreKit,
  ctx: Context,
  conversationID: string,
  wire: MsgData[],
  arrival: Arrival,
  existing: Map<string, LocalMessage>,
  counting?: Counting,
  clearInEncrypted?: ReadonlySet<string>,
): Promise<Result<Promise<Result<StoredConversation>>>> {
  const { db } = kit.deps;
  const rows = shownRows(kit, ctx, conversationID, wire, arrival, clearInEncrypted);
  const placed = await placeRows(kit, ctx, conversationID, rows, arrival, existing, counting);
  if (!placed.ok) return placed;
  const { fresh, toInsert } = placed.value;
  // A stored message recalled: the conversation shows what its thread now shows.
  if (placed.value.revokedStored) await refreshLatest(db, kit, ctx.operationID, conversationID);
  // The batch's messages and its conversation are written in one transaction: one commit, and a program
  // stopped meanwhile finds both or neither (the sync fetches again what is missing).
  const writes: string[][] = [];
  if (toInsert.length > 0) writes.push(["batchInsertMessageList", conversationID, JSON.stringify(toInsert)]);
  let stored: StoredConversation = { fresh, created: false, unread: 0 };
  if (fresh.length > 0 || placed.value.recalledUnread > 0) {
    const updated = await conversationUpdate(kit, conversationID, rows, placed.value, arrival, counting);
    if (!updated.ok) return updated;
    if (updated.value) {
      writes.push(updated.value.write);
      stored = updated.value.stored;
    }
  }
  const written = writes.length > 0 ? db.call("runInTransaction", writes) : undefined;
  const settled = async (): Promise<Result<StoredConversation>> => {
    const answer = await written;
    if (answer && !answer.ok) return answer;
    if (toInsert.length > 0) await kit.deps.hooks.stored(ctx, conversationID, toInsert);
    return { ok: true, value: stored };
  };
  return { ok: true, value: settled() };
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
  counting?: Counting,
): Promise<Result<Placed>> {
  const { db, log } = kit.deps;
  const placed: Placed = { fresh: [], toInsert: [], revokedStored: false, recalledUnread: 0 };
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
      if (
        arrival !== "history" &&
        (await countedUnread(kit, ctx, conversationID, row, recall.value, counting))
      )
        placed.recalledUnread++;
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
 * The conversation row's write for what was placed: a new conversation, or the stored one with its
 * unread count, max seq and latest message moved on. Nothing when there is no conversation to make,
 * or when the stored one would stay as it is.
 */
async function conversationUpdate(
  kit: StoreKit,
  conversationID: string,
  rows: LocalMessage[],
  placed: Placed,
  arrival: Arrival,
  counting?: Counting,
): Promise<Result<{ write: string[]; stored: StoredConversation } | undefined>> {
  const { db, loginUserID } = kit.deps;
  const { fresh } = placed;
  // A sync's batch counts what the server has not seen read, fetched or not; other batches count
  // what they bring (a history pull brings nothing new). The change is that less what was recalled.
  const unread =
    (counting
      ? fresh.filter((row) => row.seq > counting.readSeq && countsAsUnread(row, loginUserID)).length +
        counting.unfetched
      : arrival === "history"
        ? 0
        : fresh.filter((row) => countsAsUnread(row, loginUserID)).length) - placed.recalledUnread;
  const newest = fresh.reduce<LocalMessage | undefined>(
    (a, b) => (a === undefined || b.sendTime >= a.sendTime ? b : a),
    undefined,
  );
  const maxSeq = Math.max(...rows.map((row) => row.seq));
  const found = await db.find<Record<string, unknown>>("getConversation", conversationID);
  if (!found.ok) return found;
  if (!found.value) {
    if (!newest) return { ok: true, value: undefined };
    const conversation = await newConversation(kit, conversationID, newest, Math.max(0, unread), maxSeq);
    return {
      ok: true,
      value: {
        write: ["insertConversation", JSON.stringify(conversation)],
        stored: { fresh, conversation, created: true, unread },
      },
    };
  }
  const current = found.value as unknown as LocalConversation;
  const fields: Partial<LocalConversation> = {
    unreadCount: Math.max(0, Number(current.unreadCount ?? 0) + unread),
    maxSeq: Math.max(Number(current.maxSeq ?? 0), maxSeq),
  };
  if (newest && newest.sendTime >= Number(current.latestMsgSendTime ?? 0) && arrival !== "history") {
    fields.latestMsg = JSON.stringify(structFromLocal(newest));
    fields.latestMsgSendTime = newest.sendTime;
  }
  // A page of older messages moves nothing: announcing it would make the page load the open thread
  // again, as it does on every change of the open conversation.
  const row = current as unknown as Record<string, unknown>;
  if (Object.entries(fields).every(([key, value]) => row[key] === value))
    return { ok: true, value: undefined };
  return {
    ok: true,
    value: {
      write: ["updateColumnsConversation", conversationID, JSON.stringify(fields)],
      stored: { fresh, conversation: { ...current, ...fields }, created: false, unread },
    },
  };
}

async function newConversation(
  kit: StoreKit,
  conversationID: string,
  newest: LocalMessage,
  unreadCount: number,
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
    unreadCount,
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

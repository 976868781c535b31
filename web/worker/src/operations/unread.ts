// A conversation's unread count, decided from what is stored: its read position (`has_read_seq`), its
// rows and its newest seq. What counts: the others' messages above the read position that are shown, are
// no notice or typing notice, and are not read; and the seqs above it up to the newest that are not
// stored (a sync counts those without fetching them). The core sets `unread_count` through this alone.
import { ContentType, MessageStatus, NOTIFICATION_CONTENT_TYPE_BEGIN } from "@zelquin/core/records";
import { TABLES, MESSAGE_TABLE_PREFIX, quoteIdentifier } from "../schema.js";
import { placeholders, tableRef, type Store } from "../store.js";
import { integer, listArg, recordArg, text, type Operations } from "./common.js";

const conversations = tableRef(TABLES.conversations);
/** Conversations per statement: SQLite allows 500 arms in one compound statement. */
const ARMS_PER_STATEMENT = 250;

/** What the caller knows of a conversation's read position. */
interface ReadFacts {
  conversationID: string;
  /** The user has read up to this seq (here or on another device): the position moves up to it. */
  readSeq?: number;
  /** The user has read all the conversation holds: the position moves up to its newest seq. */
  readAll: boolean;
  /** For a conversation whose position is not known yet: nothing at or below this seq is taken as unread. */
  knownFrom?: number;
}

interface Counted {
  conversationID: string;
  unreadCount: number;
  changed: boolean;
}

function factsOf(value: unknown): ReadFacts {
  const entry = recordArg(value, "read facts");
  const seq = (key: string) => (entry[key] === undefined ? undefined : integer(entry[key], key));
  const readSeq = seq("readSeq");
  const knownFrom = seq("knownFrom");
  return {
    conversationID: text(entry.conversationID, "conversation id"),
    readAll: entry.readAll === true,
    ...(readSeq !== undefined ? { readSeq } : {}),
    ...(knownFrom !== undefined ? { knownFrom } : {}),
  };
}

/**
 * One aggregate row per conversation, by its id: one compound statement for each `ARMS_PER_STATEMENT`
 * of them, each arm binding its conversation's id as ?2… (?1 is the signed-in user).
 */
async function eachArm<T extends { conversationID: string }>(
  store: Store,
  loginUserID: string,
  items: T[],
  arm: (item: T, slot: string) => string,
): Promise<Map<string, Record<string, unknown>>> {
  const found = new Map<string, Record<string, unknown>>();
  for (let start = 0; start < items.length; start += ARMS_PER_STATEMENT) {
    const chunk = items.slice(start, start + ARMS_PER_STATEMENT);
    const arms = chunk.map((item, index) => arm(item, `?${index + 2}`));
    const ids = chunk.map((item) => item.conversationID);
    for (const row of await store.query(arms.join(" union all "), [loginUserID, ...ids]))
      found.set(String(row.id), row);
  }
  return found;
}

const table = (conversationID: string) => quoteIdentifier(MESSAGE_TABLE_PREFIX + conversationID);
const whole = (value: unknown) => Math.max(0, Math.trunc(Number(value ?? 0)) || 0);
const COUNTS =
  `"send_id" != ?1 and "status" != ${MessageStatus.Deleted} and ` +
  `"content_type" < ${NOTIFICATION_CONTENT_TYPE_BEGIN} and "content_type" != ${ContentType.Typing} and ` +
  `ifnull("is_read", 0) = 0`;

/**
 * Sets the unread count (and the read position) of the conversations the facts name, or of every
 * conversation when none are given (the look over at account open). A position never known before is
 * taken from the facts, else from the rows: the newest message of the others' read here, else as far
 * below the newest seq as the stored count says. Answers each conversation's count and whether it changed.
 */
async function recountUnread(store: Store, loginUserIDArg: unknown, factsArg: unknown): Promise<Counted[]> {
  const loginUserID = text(loginUserIDArg, "login user id");
  const asked =
    factsArg === undefined || factsArg === null ? undefined : listArg(factsArg, "read facts").map(factsOf);
  const facts = new Map(asked?.map((entry) => [entry.conversationID, entry]));
  const rows = asked
    ? asked.length === 0
      ? []
      : await store.query(
          `select * from ${conversations.sqlName} where "conversation_id" in (${placeholders(asked.length)})`,
          asked.map((entry) => entry.conversationID),
        )
    : await store.query(`select * from ${conversations.sqlName}`);
  const tables = new Set(await store.existingMessageTables());
  const stored = rows.map((row) => {
    const conversationID = String(row.conversation_id);
    return {
      conversationID,
      count: Number(row.unread_count ?? 0),
      position: row.has_read_seq === null || row.has_read_seq === undefined ? null : whole(row.has_read_seq),
      maxSeq: whole(row.max_seq),
      facts: facts.get(conversationID) ?? { conversationID, readAll: false },
      hasTable: tables.has(MESSAGE_TABLE_PREFIX + conversationID),
    };
  });
  const withTable = stored.filter((entry) => entry.hasTable);
  // The newest stored seq, and where the position must come from the rows, the newest read of the others'.
  const tops = await eachArm(store, loginUserID, withTable, (entry, slot) => {
    const unknown =
      entry.position === null &&
      entry.facts.readSeq === undefined &&
      entry.facts.knownFrom === undefined &&
      !entry.facts.readAll;
    const readTop = unknown
      ? `(select max("seq") from ${table(entry.conversationID)} where ifnull("is_read", 0) != 0 and "send_id" != ?1 and "seq" > 0)`
      : "null";
    return `select ${slot} as "id", (select ifnull(max("seq"), 0) from ${table(entry.conversationID)}) as "top", ${readTop} as "read_top"`;
  });
  const placed = stored.map((entry) => {
    const top = tops.get(entry.conversationID);
    const newest = Math.max(entry.maxSeq, whole(top?.top));
    const { readSeq, knownFrom, readAll } = entry.facts;
    let position = entry.position;
    if (position === null) {
      if (readSeq !== undefined) position = whole(readSeq);
      else if (knownFrom !== undefined) position = whole(knownFrom);
      else if (!readAll && newest > 0)
        position =
          top?.read_top !== null && top?.read_top !== undefined
            ? whole(top.read_top)
            : Math.max(0, newest - whole(entry.count));
    }
    if (readSeq !== undefined) position = Math.max(position ?? 0, whole(readSeq));
    if (readAll) position = Math.max(position ?? 0, newest);
    return { ...entry, newest, at: position };
  });
  const counted = await eachArm(
    store,
    loginUserID,
    placed.filter((entry) => entry.hasTable && entry.at !== null),
    (entry, slot) =>
      `select ${slot} as "id", count(case when ${COUNTS} then 1 end) as "unread", ` +
      `count(distinct case when "seq" <= ${entry.newest} then "seq" end) as "stored" ` +
      `from ${table(entry.conversationID)} where "seq" > ${entry.at}`,
  );
  const answers: Counted[] = [];
  for (const entry of placed) {
    let unreadCount = 0;
    if (entry.at !== null) {
      const rowsAbove = counted.get(entry.conversationID);
      const unfetched = Math.max(0, entry.newest - entry.at - whole(rowsAbove?.stored));
      unreadCount = whole(rowsAbove?.unread) + unfetched;
    }
    const changed = unreadCount !== entry.count;
    if (changed || entry.at !== entry.position)
      await store.query(
        `update ${conversations.sqlName} set "unread_count" = ?, "has_read_seq" = ? where "conversation_id" = ?`,
        [unreadCount, entry.at, entry.conversationID],
      );
    answers.push({ conversationID: entry.conversationID, unreadCount, changed });
  }
  return answers;
}

export const unreadOperations: Operations = { recountUnread };

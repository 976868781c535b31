// Message operations over the per-conversation tables `chat_logs_` + conversation id.
import { ContentType, isConversationID, MessageStatus } from "@zelquin/core/records";
import { NotFound, OperationFailed } from "../answer.js";
import {
  flag,
  integer,
  listArg,
  noSuch,
  pageOf,
  recordArg,
  recordsArg,
  text,
  type Operations,
} from "./common.js";
import { rowToRecord, type RecordValue } from "../naming.js";
import { MESSAGE_TABLE, MESSAGE_TABLE_PREFIX, quoteIdentifier } from "../schema.js";
import { keyOf, placeholders, type Store } from "../store.js";

const noMessage = noSuch("message");
const shown = `"status" < ${MessageStatus.Deleted}`;
const NEWEST_FIRST = `"send_time" desc`;

/** Where each content type keeps the text a user sees in its stored JSON. */
const VISIBLE_TEXT = new Map<number, string>([
  [ContentType.Text, "$.content"],
  [ContentType.AtText, "$.text"],
  [ContentType.File, "$.fileName"],
]);
// Rows whose content is not JSON have no visible text rather than failing the whole search.
const visibleText = `(case when json_valid("content") then case "content_type" ${[...VISIBLE_TEXT]
  .map(([type, path]) => `when ${type} then json_extract("content", '${path}')`)
  .join(" ")} end end)`;

/** The search's condition and its values, bound as ?1…?n so that a statement can repeat it. */
function searchFilter(
  keyword: unknown,
  startTime: unknown,
  endTime: unknown,
  contentTypes: unknown,
): { condition: string; params: unknown[] } {
  const word = text(keyword, "keyword");
  const typeList = listArg(contentTypes, "content types").map((type) => integer(type, "content type"));
  if (word === "" && typeList.length === 0)
    throw new OperationFailed("a search needs a keyword or content types");
  const params: unknown[] = [];
  const bind = (value: unknown) => `?${params.push(value)}`;
  const types = (typeList.length > 0 ? typeList : [...VISIBLE_TEXT.keys()]).map(bind);
  const conditions = [
    shown,
    `"content_type" in (${types.join(", ")})`,
    `"send_time" between ${bind(integer(startTime ?? 0, "start time"))} and ${bind(integer(endTime ?? Number.MAX_SAFE_INTEGER, "end time"))}`,
  ];
  if (word !== "") {
    // Matching as LIKE does (ASCII letters in either case, every other character as it is), with no
    // wildcard to escape; SQLite runs instr on the lowered text about twice as fast as a bound LIKE.
    const keywordSlot = bind(word);
    const holds = (value: string) => `instr(lower(${value}), lower(${keywordSlot})) > 0`;
    // A JSON string holds each character as itself or as an escape, which starts with a backslash: a
    // content holding neither the keyword nor a backslash cannot show it, and its JSON is never read.
    conditions.push(`(${holds(`"content"`)} or instr("content", '\\') > 0)`);
    conditions.push(holds(visibleText));
  }
  return { condition: conditions.join(" and "), params };
}

/** Conversations per search statement: SQLite allows 500 arms in one compound statement. */
const ARMS_PER_STATEMENT = 250;
/** The column that tells a search row's conversation. */
const SEARCHED_IN = "searched_conversation_id";

/**
 * A page of matches for each conversation, in one statement for up to `ARMS_PER_STATEMENT` of them,
 * answered as {conversationID, messages} in the order asked, for the conversations with matches. A
 * conversation without a message table has no messages, and none is made for it.
 */
async function searchConversations(
  store: Store,
  conversationIDs: unknown[],
  [keyword, startTime, endTime, offset, count, contentTypes = []]: unknown[],
): Promise<{ conversationID: string; messages: RecordValue[] }[]> {
  const asked = conversationIDs.map((id) => text(id, "conversation id"));
  // The filter is bound once; each arm adds only its conversation's id. The page's two integers are
  // written out: SQLite runs the arms slower with a bound limit.
  const filter = searchFilter(keyword, startTime, endTime, contentTypes);
  const page = pageOf(offset ?? 0, count);
  const shared = filter.params;
  const tables = new Set(await store.existingMessageTables());
  const searched = [...new Set(asked)].filter(
    (id) => isConversationID(id) && tables.has(MESSAGE_TABLE_PREFIX + id),
  );
  const found = new Map<string, RecordValue[]>();
  for (let start = 0; start < searched.length; start += ARMS_PER_STATEMENT) {
    const chunk = searched.slice(start, start + ARMS_PER_STATEMENT);
    const arms = chunk.map(
      (id, index) =>
        `select * from (select ?${shared.length + index + 1} as ${quoteIdentifier(SEARCHED_IN)}, * ` +
        `from ${quoteIdentifier(MESSAGE_TABLE_PREFIX + id)} where ${filter.condition} ` +
        `order by ${NEWEST_FIRST} limit ${page.limit} offset ${page.offset})`,
    );
    for (const row of await store.query(arms.join(" union all "), [...shared, ...chunk])) {
      const id = String(row[SEARCHED_IN]);
      const messages = found.get(id) ?? [];
      messages.push(rowToRecord(MESSAGE_TABLE, row));
      found.set(id, messages);
    }
  }
  // A compound statement promises no order of its arms' rows: each conversation's are put newest first.
  return searched.flatMap((id) => {
    const messages = found.get(id);
    if (messages === undefined) return [];
    messages.sort((a, b) => Number(b.sendTime) - Number(a.sendTime));
    return [{ conversationID: id, messages }];
  });
}

async function latestShown(store: Store, conversationID: unknown, oldest: boolean) {
  const table = await store.messageTable(conversationID);
  const [latest] = await store.list(
    table,
    {},
    { condition: shown, orderBy: oldest ? `"send_time" asc` : NEWEST_FIRST, limit: 1 },
  );
  return latest;
}

export const messageOperations: Operations = {
  async getMessage(store, conversationID, clientMsgID) {
    const table = await store.messageTable(conversationID);
    return store.get(
      table,
      { client_msg_id: text(clientMsgID, "client message id") },
      noMessage(clientMsgID),
    );
  },

  async getMessageBySeq(store, conversationID, seq) {
    const table = await store.messageTable(conversationID);
    return store.get(table, { seq: integer(seq, "seq") }, `no message with seq ${String(seq)}`);
  },

  async getMessagesBySeqs(store, conversationID, seqs) {
    const list = listArg(seqs, "seqs").map((seq) => integer(seq, "seq"));
    return store.listIn(await store.messageTable(conversationID), "seq", list, {}, NEWEST_FIRST);
  },

  async getMessagesByClientMsgIDs(store, conversationID, clientMsgIDs) {
    const list = listArg(clientMsgIDs, "client message ids").map((id) => text(id, "client message id"));
    return store.listIn(await store.messageTable(conversationID), "client_msg_id", list, {}, NEWEST_FIRST);
  },

  /** A page of history: `count` shown messages sent before `startTime` (after it when reversed), 0 = from the end. */
  async getMessageList(store, conversationID, count, startTime, isReverse) {
    const table = await store.messageTable(conversationID);
    const reverse = flag(isReverse);
    const start = integer(startTime ?? 0, "start time");
    const conditions = [shown];
    const params: unknown[] = [];
    if (start > 0) {
      conditions.push(reverse ? `"send_time" > ?` : `"send_time" < ?`);
      params.push(start);
    }
    return store.list(
      table,
      {},
      {
        condition: conditions.join(" and "),
        params,
        orderBy: reverse ? `"send_time" asc` : `"send_time" desc`,
        limit: integer(count, "count"),
      },
    );
  },

  /** The newest message not deleted (the oldest when the flag is set). */
  async getLatestActiveMessage(store, conversationID, isReverse) {
    const latest = await latestShown(store, conversationID, flag(isReverse));
    if (latest === undefined)
      throw new NotFound(`no active message in conversation ${String(conversationID)}`);
    return latest;
  },

  /**
   * The seq of the newest message not deleted, 0 when there is none: unlike the lookup above it does not
   * fail, so that many conversations can ask in one transaction.
   */
  async getLatestActiveMessageSeq(store, conversationID) {
    const latest = await latestShown(store, conversationID, false);
    return Number(latest?.seq ?? 0);
  },

  async getConversationNormalMsgSeq(store, conversationID) {
    const table = await store.messageTable(conversationID);
    const [row] = await store.query(`select ifnull(max("seq"), 0) as "seq" from ${table.sqlName}`);
    return Number(row?.seq ?? 0);
  },

  /** The search below in one conversation: its page of matches, newest first. */
  async searchMessageByKeyword(store, conversationID, ...search) {
    await store.messageTable(conversationID);
    const [found] = await searchConversations(store, [conversationID], search);
    return found?.messages ?? [];
  },

  /**
   * Shown messages of the given content types (the types with visible text when none are given) whose
   * visible text holds the keyword (any text when it is empty), newest first. The stored JSON's keys
   * and addresses are never matched: only the text a user sees. Arguments after the conversations:
   * keyword, start time, end time, offset, count, content types.
   */
  searchMessagesOfConversations: (store, conversationIDs, ...search) =>
    searchConversations(store, listArg(conversationIDs, "conversation ids"), search),

  async insertMessage(store, conversationID, message) {
    const table = await store.messageTable(conversationID);
    await store.insert(table, recordArg(message, "message"));
  },

  async batchInsertMessageList(store, conversationID, messages) {
    const table = await store.messageTable(conversationID);
    await store.insertAll(table, recordsArg(messages, "messages"));
  },

  async updateMessage(store, conversationID, message) {
    const table = await store.messageTable(conversationID);
    const record = recordArg(message, "message");
    const changed = await store.update(table, record, keyOf(table, record));
    if (changed === 0) throw new NotFound(noMessage(record.clientMsgID));
  },

  async updateColumnsMessage(store, conversationID, clientMsgID, fields) {
    const table = await store.messageTable(conversationID);
    const id = text(clientMsgID, "client message id");
    const changed = await store.update(table, recordArg(fields, "fields"), { client_msg_id: id });
    if (changed === 0) throw new NotFound(noMessage(id));
  },

  async updateMessageBySeq(store, conversationID, message) {
    const table = await store.messageTable(conversationID);
    const record = recordArg(message, "message");
    return store.update(table, record, { seq: integer(record.seq, "seq") });
  },

  async markConversationMessageAsRead(store, conversationID, clientMsgIDs) {
    const table = await store.messageTable(conversationID);
    const list = listArg(clientMsgIDs, "client message ids").map((id) => text(id, "client message id"));
    if (list.length === 0) return 0;
    await store.query(
      `update ${table.sqlName} set "is_read" = 1 where "client_msg_id" in (${placeholders(list.length)})`,
      list,
    );
    return store.connection.changes();
  },

  // Reading a conversation reads what others sent: the user's own messages keep their mark, which says
  // whether the peer has read them.
  async markConversationAllMessageAsRead(store, conversationID, loginUserID) {
    const table = await store.messageTable(conversationID);
    await store.query(`update ${table.sqlName} set "is_read" = 1 where "is_read" = 0 and "send_id" != ?`, [
      text(loginUserID, "login user id"),
    ]);
    return store.connection.changes();
  },

  // The user's read mark from another device: what others sent up to it is read, nothing above it.
  async markConversationMessageAsReadUpTo(store, conversationID, loginUserID, hasReadSeq) {
    const table = await store.messageTable(conversationID);
    await store.query(
      `update ${table.sqlName} set "is_read" = 1 where "is_read" = 0 and "send_id" != ? and "seq" > 0 and "seq" <= ?`,
      [text(loginUserID, "login user id"), integer(hasReadSeq, "read mark")],
    );
    return store.connection.changes();
  },

  // A peer's read receipt: the sender's messages up to its read mark, and those it names, are read.
  async markSentMessagesRead(store, conversationID, sendID, hasReadSeq, seqs) {
    const table = await store.messageTable(conversationID);
    const named = listArg(seqs, "seqs").map((seq) => integer(seq, "seq"));
    const alsoNamed = named.length > 0 ? ` or "seq" in (${placeholders(named.length)})` : "";
    await store.query(
      `update ${table.sqlName} set "is_read" = 1 where "is_read" = 0 and "send_id" = ? and "seq" > 0 and ` +
        `("seq" <= ?${alsoNamed})`,
      [text(sendID, "sender id"), integer(hasReadSeq, "read mark"), ...named],
    );
    return store.connection.changes();
  },

  async deleteConversationMsgs(store, conversationID, clientMsgIDs) {
    const table = await store.messageTable(conversationID);
    const list = listArg(clientMsgIDs, "client message ids");
    if (list.length === 0) return 0;
    return store.remove(
      table,
      {},
      { sql: `"client_msg_id" in (${placeholders(list.length)})`, params: list },
    );
  },

  /** Keeps the rows but hides them: status 4 is stored and never listed. */
  async markDeleteConversationAllMessages(store, conversationID) {
    const table = await store.messageTable(conversationID);
    return store.update(table, { status: MessageStatus.Deleted }, {});
  },

  async deleteConversationAllMessages(store, conversationID) {
    const table = await store.messageTable(conversationID);
    return store.remove(table, {});
  },
};

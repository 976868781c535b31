// The signed-in session's side of a history import: the local database as a `HistoryStore`, and
// telling the conversation list what an import changed.
import { ok, type Result } from "../connection/errors.ts";
import { conversationToJson } from "../records/conversation.ts";
import { MessageStatus } from "../records/message.ts";
import { localFromRow, structFromLocal } from "../sdk/convert.ts";
import type { Session } from "../sdk/session.ts";
import type { HistoryStore, ImportDeps, ImportOutcome, Row } from "./history.ts";

const listOf = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);

/** A conversation's fields that show `row` as its latest message. */
function latestFields(row: Row): Row {
  const local = localFromRow(row);
  return { latestMsg: JSON.stringify(structFromLocal(local)), latestMsgSendTime: local.sendTime };
}

/** The newest of the rows that show in a conversation (as the database picks its latest active one). */
function newestShown(rows: readonly Row[]): Row | undefined {
  let newest: Row | undefined;
  for (const row of rows) {
    if (Number(row.status) >= MessageStatus.Deleted) continue;
    if (newest === undefined || Number(row.sendTime) >= Number(newest.sendTime)) newest = row;
  }
  return newest;
}

export function sessionHistoryStore(session: Pick<Session, "db">): HistoryStore {
  const { db } = session;
  const list = async (answer: Promise<Result<unknown>>): Promise<Result<Row[]>> => {
    const read = await answer;
    return read.ok ? ok(listOf(read.value)) : read;
  };
  return {
    conversations: () => list(db.find("getAllConversationListToSync")),
    insertConversations: (_ctx, rows) => db.call("batchInsertConversationList", JSON.stringify(rows)),
    messages: (_ctx, conversationID, ids) =>
      list(db.find("getMessagesByClientMsgIDs", conversationID, JSON.stringify(ids))),
    // A batch and its stored conversation's latest message commit together: a program stopped meanwhile
    // finds both or neither, and an import run again adds what is missing.
    insertMessages: async (_ctx, conversationID, rows) => {
      const writes = [["batchInsertMessageList", conversationID, JSON.stringify(rows)]];
      const conversation = await db.find("getConversation", conversationID);
      if (!conversation.ok) return conversation;
      const newest = newestShown(rows);
      if (conversation.value && newest) {
        const latest = await db.find<Row>("getLatestActiveMessage", conversationID, false);
        if (!latest.ok) return latest;
        const shown = newestShown(latest.value ? [latest.value, newest] : [newest]);
        if (shown === newest)
          writes.push(["updateColumnsConversation", conversationID, JSON.stringify(latestFields(newest))]);
      }
      return db.call("runInTransaction", writes);
    },
    updateMessage: (_ctx, conversationID, clientMsgID, fields) =>
      db.call("updateColumnsMessage", conversationID, clientMsgID, JSON.stringify(fields)),
  };
}

export function sessionImportDeps(session: Session, operationID: string): ImportDeps {
  const { log } = session.deps;
  return {
    store: sessionHistoryStore(session),
    loginUserID: session.userID,
    log: {
      warn: (message, fields) => log.warn(operationID, message, fields),
      info: (message, fields) => log.info(operationID, message, fields),
    },
  };
}

/**
 * After an import the list shows the restored history at once: each changed conversation's latest
 * message is taken from its newest shown row, and new and changed conversations are announced.
 */
export async function announceImport(
  session: Session,
  operationID: string,
  outcome: ImportOutcome,
): Promise<void> {
  const { db, emitter } = session;
  const ids = new Set([...outcome.newConversations, ...outcome.touched]);
  const created: Row[] = [];
  const changed: Row[] = [];
  for (const conversationID of ids) {
    const latest = await db.find<Row>("getLatestActiveMessage", conversationID, false);
    // Rows the import filled in may be the latest one; those it added came with their conversation.
    if (latest.ok && latest.value)
      await db.call("updateConversation", conversationID, JSON.stringify(latestFields(latest.value)));
    const found = await db.find<Row>("getConversation", conversationID);
    if (!found.ok || !found.value) continue;
    (outcome.newConversations.includes(conversationID) ? created : changed).push(found.value);
  }
  if (created.length > 0)
    emitter.emit("OnNewConversation", `[${created.map(conversationToJson).join(",")}]`, operationID);
  if (changed.length > 0)
    emitter.emit("OnConversationChanged", `[${changed.map(conversationToJson).join(",")}]`, operationID);
}

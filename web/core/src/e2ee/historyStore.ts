// The signed-in session's side of a history import: the local database as a `HistoryStore`, and
// telling the conversation list what an import changed.
import { ok, type Result } from "../connection/errors.ts";
import { conversationToJson } from "../records/conversation.ts";
import { localFromRow, structFromLocal } from "../sdk/convert.ts";
import type { Session } from "../sdk/session.ts";
import type { HistoryStore, ImportDeps, ImportOutcome, Row } from "./history.ts";

const listOf = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);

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
    insertMessages: (_ctx, conversationID, rows) =>
      db.call("batchInsertMessageList", conversationID, JSON.stringify(rows)),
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
    if (latest.ok && latest.value) {
      const local = localFromRow(latest.value);
      const fields = { latestMsg: JSON.stringify(structFromLocal(local)), latestMsgSendTime: local.sendTime };
      await db.call("updateConversation", conversationID, JSON.stringify(fields));
    }
    const found = await db.find<Row>("getConversation", conversationID);
    if (!found.ok || !found.value) continue;
    (outcome.newConversations.includes(conversationID) ? created : changed).push(found.value);
  }
  if (created.length > 0)
    emitter.emit("OnNewConversation", `[${created.map(conversationToJson).join(",")}]`, operationID);
  if (changed.length > 0)
    emitter.emit("OnConversationChanged", `[${changed.map(conversationToJson).join(",")}]`, operationID);
}

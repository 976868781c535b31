// The signed-in session's side of a history import: the local database as a `HistoryStore`, the
// directory routes of transfers and backups, and telling the conversation list what an import changed.
import { anyRecord } from "../connection/api.ts";
import type { Context } from "../connection/context.ts";
import { ok, type Result } from "../connection/errors.ts";
import { conversationToJson } from "../records/conversation.ts";
import { localFromRow, structFromLocal } from "../sdk/convert.ts";
import type { Session } from "../sdk/session.ts";
import { base64ToBytes } from "../util/base64.ts";
import type { HistoryStore, ImportDeps, ImportOutcome, Row } from "./history.ts";
import type { TransferDirectory, TransferDownload } from "./transfer.ts";

export interface BackupRecord {
  exists: boolean;
  blob: Uint8Array;
  keyID: string;
  updatedAt: number;
}

export interface HistoryDirectory extends TransferDirectory {
  getBackup(ctx: Context): Promise<Result<BackupRecord>>;
  deleteBackup(ctx: Context): Promise<Result<unknown>>;
}

const bytesOf = (value: unknown) =>
  typeof value === "string" ? (base64ToBytes(value) ?? new Uint8Array()) : new Uint8Array();
const listOf = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);

/** The routes as the IM server's API answers them; a missing field takes its zero value. */
export function sessionDirectory(session: Pick<Session, "api">): HistoryDirectory {
  const post = async (ctx: Context, path: string, body: unknown) => {
    const answer = await session.api(ctx, path, body, anyRecord);
    return answer.ok ? ok(answer.value ?? {}) : answer;
  };
  return {
    async downloadTransfer(ctx, sessionID, drop): Promise<Result<TransferDownload>> {
      const answer = await post(
        ctx,
        "/e2ee/transfer/download",
        drop ? { sessionID, delete: true } : { sessionID },
      );
      if (!answer.ok) return answer;
      const data = answer.value;
      return ok({
        ready: data.ready === true,
        senderPubKey: bytesOf(data.senderPubKey),
        data: bytesOf(data.data),
      });
    },
    async getBackup(ctx) {
      const answer = await post(ctx, "/e2ee/backup/get", {});
      if (!answer.ok) return answer;
      const data = answer.value;
      return ok({
        exists: data.exists === true,
        blob: bytesOf(data.blob),
        keyID: typeof data.keyID === "string" ? data.keyID : "",
        updatedAt: Number(data.updatedAt ?? 0) || 0,
      });
    },
    deleteBackup: (ctx) => post(ctx, "/e2ee/backup/delete", {}),
  };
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

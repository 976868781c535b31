// Row ↔ record naming: columns are snake_case, records camelCase, except where the IM data model
// writes `ID` and `URL` in capitals.
import type { Table } from "./schema.js";

const CAPITALISED: Readonly<Record<string, string>> = {
  client_msg_id: "clientMsgID",
  server_msg_id: "serverMsgID",
  send_id: "sendID",
  recv_id: "recvID",
  sender_platform_id: "senderPlatformID",
  sender_face_url: "senderFaceURL",
  conversation_id: "conversationID",
  user_id: "userID",
  group_id: "groupID",
  face_url: "faceURL",
  upload_id: "uploadID",
  owner_user_id: "ownerUserID",
  block_user_id: "blockUserID",
  friend_user_id: "friendUserID",
  operator_user_id: "operatorUserID",
  creator_user_id: "creatorUserID",
  notification_user_id: "notificationUserID",
  user_face_url: "userFaceURL",
  handle_user_id: "handleUserID",
  inviter_user_id: "inviterUserID",
  user_group_face_url: "userGroupFaceURL",
  from_user_id: "fromUserID",
  from_face_url: "fromFaceURL",
  to_user_id: "toUserID",
  to_face_url: "toFaceURL",
  handler_user_id: "handlerUserID",
  entity_id: "entityID",
  version_id: "versionID",
};

const KEY_OF_COLUMN = new Map<string, string>();

/** The record key of a column. */
export function keyOf(column: string): string {
  let key = KEY_OF_COLUMN.get(column);
  if (key === undefined) {
    key = CAPITALISED[column] ?? column.replace(/_([a-z0-9])/g, (_, letter: string) => letter.toUpperCase());
    KEY_OF_COLUMN.set(column, key);
  }
  return key;
}

export type Row = Record<string, unknown>;
export type RecordValue = Record<string, unknown>;

/** A row read from `table` as its record: every column under its key, booleans as true/false. */
export function rowToRecord(table: Table, row: Row): RecordValue {
  const out: RecordValue = {};
  for (const column of table.columns) {
    const value = row[column.name];
    out[keyOf(column.name)] = table.booleans.includes(column.name) ? Boolean(value) : value;
  }
  return out;
}

/**
 * The columns of `table` that a record names, with their values; keys that are no column of the table
 * are dropped, so a record never decides which identifiers reach SQL.
 */
export function recordToColumns(table: Table, value: RecordValue): { columns: string[]; values: unknown[] } {
  const columns: string[] = [];
  const values: unknown[] = [];
  for (const column of table.columns) {
    const key = keyOf(column.name);
    if (!(key in value)) continue;
    const item = value[key];
    columns.push(column.name);
    values.push(typeof item === "boolean" ? (item ? 1 : 0) : item);
  }
  return { columns, values };
}

// The local database's tables, declared once: `initDB` creates them from here and the row ↔ record
// conversion knows every column from here. Only these names ever become SQL identifiers.

export interface Column {
  readonly name: string;
  /** The declared column type, with its default where it has one. */
  readonly type: string;
}

export interface Table {
  readonly name: string;
  readonly columns: readonly Column[];
  readonly primaryKey: readonly string[];
  /** Columns read as true/false on the way out. */
  readonly booleans: readonly string[];
}

function table(name: string, spec: string, primaryKey: string[], booleans: string[] = []): Table {
  const columns = spec
    .split(",")
    .map((entry) => entry.trim())
    .filter((entry) => entry !== "")
    .map((entry) => {
      const blank = entry.indexOf(" ");
      return { name: entry.slice(0, blank), type: entry.slice(blank + 1) };
    });
  return { name, columns, primaryKey, booleans };
}

/** Every conversation's messages live in `chat_logs_` + conversation id, made on first use. */
export const MESSAGE_TABLE_PREFIX = "chat_logs_";

const MESSAGE_COLUMNS =
  "client_msg_id char(32), server_msg_id char(32), send_id char(32), recv_id char(32), " +
  "sender_platform_id smallint, sender_nick_name varchar(255), sender_face_url varchar(255), " +
  "session_type smallint, msg_from smallint, content_type smallint, content varchar(1000), is_read tinyint(1), " +
  "status smallint, seq int default 0, send_time int, create_time int, attached_info varchar(1024), " +
  "ex varchar(1024), local_ex varchar(1024), is_react tinyint(1), is_external_extensions tinyint(1), " +
  "msg_first_modify_time int";

export const MESSAGE_BOOLEANS = ["is_read", "is_react", "is_external_extensions"];

/** The shape shared by every message table; `name` is the prefix, the full name is built per conversation. */
export const MESSAGE_TABLE = table(
  MESSAGE_TABLE_PREFIX,
  MESSAGE_COLUMNS,
  ["client_msg_id"],
  MESSAGE_BOOLEANS,
);

const GROUP_COLUMNS =
  "group_id varchar(64), name text, notification varchar(255), introduction varchar(255), face_url varchar(255), " +
  "create_time integer, status integer, creator_user_id varchar(64), group_type integer, owner_user_id varchar(64), " +
  "member_count integer, ex varchar(1024), attached_info varchar(1024), need_verification integer, " +
  "look_member_info integer, apply_member_friend integer, notification_update_time integer, notification_user_id text";

const GROUP_REQUEST_COLUMNS =
  "group_id varchar(64), group_name text, notification varchar(255), introduction varchar(255), " +
  "face_url varchar(255), create_time integer, status integer, creator_user_id varchar(64), group_type integer, " +
  "owner_user_id varchar(64), member_count integer, user_id varchar(64), nickname varchar(255), " +
  "user_face_url varchar(255), gender integer, handle_result integer, req_msg varchar(255), " +
  "handle_msg varchar(255), req_time integer, handle_user_id varchar(64), handle_time integer, ex varchar(1024), " +
  "attached_info varchar(1024), join_source integer, inviter_user_id text";

const USER_COLUMNS =
  "user_id varchar(64), name varchar(255), face_url varchar(255), create_time integer, app_manger_level integer, " +
  "ex varchar(1024), attached_info varchar(1024), global_recv_msg_opt integer";

export const TABLES = {
  uploads: table(
    "local_uploads",
    "part_hash text, upload_id varchar(1000), upload_info varchar(2000), expire_time integer, create_time integer",
    ["part_hash"],
  ),
  strangers: table("local_stranger", USER_COLUMNS, ["user_id"]),
  conversations: table(
    "local_conversations",
    "conversation_id char(128), conversation_type integer, user_id char(64), group_id char(128), " +
      "show_name varchar(255), face_url varchar(255), recv_msg_opt integer, unread_count integer, " +
      "group_at_type integer, latest_msg varchar(1000), latest_msg_send_time integer, draft_text text, " +
      "draft_text_time integer, is_pinned numeric, burn_duration integer, is_private_chat numeric, " +
      "is_not_in_group numeric, update_unread_count_time integer, attached_info varchar(1024), ex varchar(1024), " +
      "max_seq integer, min_seq integer, has_read_seq integer, msg_destruct_time integer default 604800, " +
      "is_msg_destruct numeric default false",
    ["conversation_id"],
    ["is_pinned", "is_private_chat", "is_not_in_group", "is_msg_destruct"],
  ),
  users: table("local_users", `${USER_COLUMNS}, add_friend_permission integer`, ["user_id"]),
  blacks: table(
    "local_blacks",
    "owner_user_id varchar(64), block_user_id varchar(64), nickname varchar(255), face_url varchar(255), " +
      "gender integer, create_time integer, add_source integer, operator_user_id varchar(64), ex varchar(1024), " +
      "attached_info varchar(1024)",
    ["owner_user_id", "block_user_id"],
  ),
  friends: table(
    "local_friends",
    "owner_user_id varchar(64), friend_user_id varchar(64), remark varchar(255), create_time integer, " +
      "add_source integer, operator_user_id varchar(64), name varchar(255), face_url varchar(255), " +
      "ex varchar(1024), attached_info varchar(1024), is_pinned numeric",
    ["owner_user_id", "friend_user_id"],
  ),
  groups: table("local_groups", `${GROUP_COLUMNS}, display_is_read numeric`, ["group_id"]),
  groupRequests: table("local_group_requests", GROUP_REQUEST_COLUMNS, ["group_id", "user_id"]),
  adminGroupRequests: table("local_admin_group_requests", GROUP_REQUEST_COLUMNS, ["group_id", "user_id"]),
  groupMembers: table(
    "local_group_members",
    "group_id varchar(64), user_id varchar(64), nickname varchar(255), user_group_face_url varchar(255), " +
      "role_level integer, join_time integer, join_source integer, inviter_user_id text, " +
      "mute_end_time integer default 0, operator_user_id varchar(64), ex varchar(1024), attached_info varchar(1024)",
    ["group_id", "user_id"],
  ),
  friendRequests: table(
    "local_friend_requests",
    "from_user_id varchar(64), from_nickname varchar(255), from_face_url varchar(255), to_user_id varchar(64), " +
      "to_nickname varchar(255), to_face_url varchar(255), handle_result integer, req_msg varchar(255), " +
      "create_time integer, handler_user_id varchar(64), handle_msg varchar(255), handle_time integer, " +
      "ex varchar(1024), attached_info varchar(1024)",
    ["from_user_id", "to_user_id"],
  ),
  superGroups: table("local_super_groups", GROUP_COLUMNS, ["group_id"]),
  tempCacheChatLogs: table(
    "temp_cache_local_chat_logs",
    "client_msg_id char(64), server_msg_id char(64), send_id char(64), recv_id char(64), " +
      "sender_platform_id integer, sender_nick_name varchar(255), sender_face_url varchar(255), " +
      "session_type integer, msg_from integer, content_type integer, content varchar(1000), is_read numeric, " +
      "status integer, seq integer default 0, send_time integer, create_time integer, " +
      "attached_info varchar(1024), ex varchar(1024)",
    ["client_msg_id"],
  ),
  notificationSeqs: table("local_notification_seqs", "conversation_id char(128), seq integer", [
    "conversation_id",
  ]),
  sendingMessages: table(
    "local_sending_messages",
    "conversation_id varchar(128), client_msg_id varchar(64), ex varchar(1024)",
    ["conversation_id", "client_msg_id"],
  ),
  unreadMessages: table(
    "local_conversation_unread_messages",
    "conversation_id char(128), client_msg_id char(64), send_time integer, ex varchar(1024)",
    ["conversation_id", "client_msg_id"],
  ),
  appSdkVersion: table("local_app_sdk_version", "version varchar(255), installed numeric", ["version"]),
  syncVersions: table(
    "local_sync_version",
    "table_name varchar(255), entity_id varchar(255), version_id text, version integer, create_time integer, " +
      "id_list text",
    ["table_name", "entity_id"],
  ),
} as const;

export type TableName = keyof typeof TABLES;

/** Columns that databases made by older versions lack; added at every `initDB`. */
export const LATE_COLUMNS: readonly { table: string; column: string; type: string }[] = [
  { table: "local_friends", column: "is_pinned", type: "numeric" },
  { table: "local_groups", column: "display_is_read", type: "numeric" },
  { table: "local_app_sdk_version", column: "installed", type: "numeric" },
  { table: "local_users", column: "add_friend_permission", type: "numeric" },
];

/**
 * The stamp of the declarations above, which a file carries in its `user_version` once it holds all their
 * tables and late columns: any change to them changes the stamp, so every file is looked over again after
 * one. Never 0, the value of a file no open has stamped.
 */
export const SCHEMA_STAMP = stampOf(JSON.stringify([TABLES, LATE_COLUMNS]));

function stampOf(text: string): number {
  let hash = 0x811c9dc5; // FNV-1a, 32 bits, folded into SQLite's positive 31
  for (let index = 0; index < text.length; index++)
    hash = Math.imul(hash ^ text.charCodeAt(index), 0x01000193);
  return hash >>> 1 || 1;
}

/** Quotes an SQL identifier, so a name is always one identifier whatever it holds. */
export function quoteIdentifier(name: string): string {
  return `"${name.replaceAll('"', '""')}"`;
}

export function createTableSql(tableName: string, definition: Table): string {
  const columns = definition.columns.map((column) => `${quoteIdentifier(column.name)} ${column.type}`);
  const key = definition.primaryKey.map(quoteIdentifier).join(", ");
  return `create table if not exists ${quoteIdentifier(tableName)} (${columns.join(", ")}, primary key (${key}))`;
}

/**
 * History pages walk a conversation by send time and sync looks messages up by seq; without these
 * indexes every page sorts the whole table.
 */
export function messageIndexSql(tableName: string): string[] {
  return ["send_time", "seq"].map(
    (column) =>
      `create index if not exists ${quoteIdentifier(`index_${column}_${tableName}`)} on ${quoteIdentifier(tableName)} (${quoteIdentifier(column)})`,
  );
}

/** The table as it stands after `initDB`: with the late columns; without them, what older versions made. */
export function withoutLateColumns(definition: Table): Table {
  const late = new Set(
    LATE_COLUMNS.filter((entry) => entry.table === definition.name).map((entry) => entry.column),
  );
  return { ...definition, columns: definition.columns.filter((column) => !late.has(column.name)) };
}

// Importing a history export (from a chat backup or a device transfer) into the local database:
// conversations and messages not stored yet are added, and rows this device could only show as the
// generic locked placeholder are filled from the export. Nothing stored is ever overwritten otherwise.
import type { Context } from "../connection/context.ts";
import { fail, ImError, ok, type Result } from "../connection/errors.ts";
import { MessageStatus } from "../records/message.ts";
import { isConversationID } from "../records/session.ts";
import { UNREADABLE_CONTENT } from "./placeholders.ts";
import { messageOf } from "./sealing.ts";

export const HISTORY_VERSION = 1;
export const IMPORT_BATCH = 200;
export const HISTORY_STORE_UNAVAILABLE = "history store unavailable";
export const OTHER_ACCOUNT = "history export belongs to another account";
/** The generic locked placeholder, as the manager writes it. */
export const LOCKED_CONTENT = UNREADABLE_CONTENT;

export type Row = Record<string, unknown>;

export interface HistoryExport {
  version: number;
  exportedAt: number;
  loginUserID: string;
  conversations: (Row | null)[];
  messages: Record<string, (Row | null)[]>;
}

/** The local database's operations an import uses; reads answer an empty list for "nothing". */
export interface HistoryStore {
  conversations(ctx: Context): Promise<Result<Row[]>>;
  insertConversations(ctx: Context, rows: Row[]): Promise<Result<unknown>>;
  messages(ctx: Context, conversationID: string, clientMsgIDs: string[]): Promise<Result<Row[]>>;
  insertMessages(ctx: Context, conversationID: string, rows: Row[]): Promise<Result<unknown>>;
  updateMessage(
    ctx: Context,
    conversationID: string,
    clientMsgID: string,
    fields: Row,
  ): Promise<Result<unknown>>;
}

export interface ImportLog {
  warn(message: string, fields: Record<string, unknown>): void;
  info(message: string, fields: Record<string, unknown>): void;
}

/** What an import changed, so the conversation list can be told. */
export interface ImportOutcome {
  imported: number;
  newConversations: string[];
  touched: string[];
}

export interface ImportDeps {
  store: HistoryStore | undefined;
  log: ImportLog;
  // The signed-in user: an export of another account is refused.
  loginUserID: string;
}

const wrap = (error: ImError, where: string) => ImError.plain(`${error.text} ${where}`);
const clientMsgIDOf = (row: Row | null | undefined): string =>
  row && typeof row.clientMsgID === "string" ? row.clientMsgID : "";
const conversationIDOf = (row: Row | null | undefined): string =>
  row && typeof row.conversationID === "string" ? row.conversationID : "";

export function parseHistoryExport(json: Uint8Array | string): Result<HistoryExport> {
  let value: unknown;
  try {
    value = JSON.parse(
      typeof json === "string" ? json : new TextDecoder("utf-8", { fatal: true }).decode(json),
    );
  } catch (thrown) {
    return fail(ImError.plain(messageOf(thrown)));
  }
  if (value === null || typeof value !== "object" || Array.isArray(value))
    return fail(ImError.plain("history export is not a JSON object"));
  const record = value as Row;
  const list = (item: unknown) => (Array.isArray(item) ? (item as (Row | null)[]) : []);
  const messages: Record<string, (Row | null)[]> = {};
  if (record.messages && typeof record.messages === "object" && !Array.isArray(record.messages))
    for (const [id, rows] of Object.entries(record.messages as Row)) messages[id] = list(rows);
  return ok({
    version: Number(record.version ?? 0) || 0,
    exportedAt: Number(record.exportedAt ?? 0) || 0,
    loginUserID: typeof record.loginUserID === "string" ? record.loginUserID : "",
    conversations: list(record.conversations),
    messages,
  });
}

/** Parses the export, imports it and fills locked rows; the outcome says what changed. */
export async function importHistoryJSON(
  ctx: Context,
  deps: ImportDeps,
  json: Uint8Array | string,
): Promise<Result<ImportOutcome>> {
  const { store } = deps;
  if (!store) return fail(ImError.plain(HISTORY_STORE_UNAVAILABLE));
  const parsed = parseHistoryExport(json);
  if (!parsed.ok) return parsed;
  const imported = await ImportHistory(ctx, store, parsed.value, deps.loginUserID);
  if (!imported.ok) return imported;
  const filled = await fillLockedRows(ctx, store, deps.log, parsed.value);
  const touched = new Set([...imported.value.touched, ...filled]);
  return ok({ ...imported.value, touched: [...touched] });
}

/**
 * Adds what the export holds and the database does not: conversations in one batch, messages per
 * conversation in batches. An export of another account, or one naming an id of no known form, is
 * refused before anything is written.
 */
export async function ImportHistory(
  ctx: Context,
  store: HistoryStore,
  history: HistoryExport | undefined,
  loginUserID: string,
): Promise<Result<ImportOutcome>> {
  if (!history) return fail(ImError.plain("nil export ImportHistory"));
  if (history.version > HISTORY_VERSION)
    return fail(ImError.plain("export is newer than this client understands ImportHistory"));
  if (history.loginUserID !== loginUserID) return fail(ImError.plain(`${OTHER_ACCOUNT} ImportHistory`));
  const named = [...history.conversations.map(conversationIDOf), ...Object.keys(history.messages)];
  const bad = named.find((id) => id !== "" && !isConversationID(id));
  if (bad !== undefined)
    return fail(ImError.plain(`invalid conversation id ${JSON.stringify(bad)} ImportHistory`));

  const outcome: ImportOutcome = { imported: 0, newConversations: [], touched: [] };
  if (history.conversations.length > 0) {
    const stored = await store.conversations(ctx);
    if (!stored.ok) return fail(wrap(stored.error, "import conversations: read existing"));
    const taken = new Set(stored.value.map(conversationIDOf));
    const fresh: Row[] = [];
    for (const row of history.conversations) {
      const id = conversationIDOf(row);
      if (!row || id === "" || taken.has(id)) continue;
      taken.add(id);
      fresh.push(row);
    }
    if (fresh.length > 0) {
      const inserted = await store.insertConversations(ctx, fresh);
      if (!inserted.ok) return fail(wrap(inserted.error, "import conversations"));
      outcome.newConversations = fresh.map(conversationIDOf);
    }
  }

  for (const [conversationID, list] of Object.entries(history.messages)) {
    if (conversationID === "" || list.length === 0) continue;
    const where = `, conversationID=${conversationID}`;
    const seen = new Set<string>();
    let added = 0;
    for (let start = 0; start < list.length; start += IMPORT_BATCH) {
      const batch: Row[] = [];
      for (const row of list.slice(start, start + IMPORT_BATCH)) {
        const id = clientMsgIDOf(row);
        if (!row || id === "" || seen.has(id)) continue;
        seen.add(id);
        batch.push(row);
      }
      if (batch.length === 0) continue;
      const stored = await store.messages(ctx, conversationID, batch.map(clientMsgIDOf));
      if (!stored.ok) return fail(wrap(stored.error, `import messages: read existing${where}`));
      const storedIDs = new Set(stored.value.map(clientMsgIDOf));
      const fresh = batch.filter((row) => !storedIDs.has(clientMsgIDOf(row)));
      if (fresh.length === 0) continue;
      const inserted = await store.insertMessages(ctx, conversationID, fresh);
      if (!inserted.ok) return fail(wrap(inserted.error, `import messages${where}`));
      added += fresh.length;
    }
    outcome.imported += added;
    if (added > 0) outcome.touched.push(conversationID);
  }
  return ok(outcome);
}

/**
 * Rows stored as the generic locked placeholder take the content (and type) of the same message in
 * the export; a row hidden as deleted takes the export's status too. Answers the conversations filled.
 */
export async function fillLockedRows(
  ctx: Context,
  store: HistoryStore | undefined,
  log: ImportLog,
  history: HistoryExport | undefined,
): Promise<string[]> {
  if (!history || !store) return [];
  let count = 0;
  const filledIn: string[] = [];
  for (const [conversationID, list] of Object.entries(history.messages)) {
    const exported = new Map<string, Row>();
    for (const row of list) {
      const id = clientMsgIDOf(row);
      if (row && id !== "" && row.content !== LOCKED_CONTENT) exported.set(id, row);
    }
    const ids = [...exported.keys()];
    let filledHere = 0;
    for (let start = 0; start < ids.length; start += IMPORT_BATCH) {
      const stored = await store.messages(ctx, conversationID, ids.slice(start, start + IMPORT_BATCH));
      if (!stored.ok) {
        log.warn("e2ee backup: read stored rows failed, leaving locks", {
          conversationID,
          err: stored.error.text,
        });
        continue;
      }
      for (const row of stored.value) {
        const clientMsgID = clientMsgIDOf(row);
        const source = exported.get(clientMsgID);
        if (row.content !== LOCKED_CONTENT || !source) continue;
        if (typeof source.content !== "string" || source.content === "") continue;
        const fields: Row = { content: source.content, contentType: source.contentType };
        if (Number(row.status) === MessageStatus.Deleted && Number(source.status) !== MessageStatus.Deleted)
          fields.status = source.status;
        const updated = await store.updateMessage(ctx, conversationID, clientMsgID, fields);
        if (!updated.ok) {
          log.warn("e2ee backup: could not fill a locked row", {
            conversationID,
            clientMsgID,
            err: updated.error.text,
          });
          continue;
        }
        filledHere++;
      }
    }
    count += filledHere;
    if (filledHere > 0) filledIn.push(conversationID);
  }
  if (count > 0) log.info("e2ee backup filled messages this device could not read", { count });
  return filledIn;
}

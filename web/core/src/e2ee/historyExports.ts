// The page's exports for history: backups, device transfers and imports from a file. Each answers
// one text and never rejects; JSON answers list their keys in alphabetical order.
import { Context } from "../connection/context.ts";
import type { Result } from "../connection/errors.ts";
import type { Operations } from "../sdk/operations/kit.ts";
import { bytesToBase64, decodeBase64Strict } from "../util/base64.ts";
import { BAD_RECOVERY_KEY, OpenBackup, WRONG_KEY_OR_CORRUPT } from "./backup.ts";
import { importHistoryJSON, type ImportDeps, type ImportOutcome } from "./history.ts";
import type { HistoryDirectory } from "./historyStore.ts";
import type { Transfers } from "./transfer.ts";

export const SDK_NOT_LOGGED_IN = "sdk not logged in";
export const E2EE_NOT_ACTIVE = "e2ee not active";
export const EXPORT_UNSUPPORTED = "history export unsupported on this platform";

/** What the exports need of the running encryption manager. */
export interface HistoryManager {
  deviceID(): string;
  transfers: Transfers;
  directory: HistoryDirectory;
}

/** What the exports need of the signed-in session. */
export interface HistorySession {
  importDeps(operationID: string): ImportDeps;
  // Tells the conversation list what an import changed.
  announce(operationID: string, outcome: ImportOutcome): Promise<void>;
}

export interface HistoryExportDeps {
  session(): HistorySession | undefined;
  manager(): HistoryManager | undefined;
  // A file of the page's file system.
  readFile(path: string): Result<Uint8Array>;
}

const errorAnswer = (text: string) => JSON.stringify({ error: text });
const arg = (args: unknown[], index: number) =>
  typeof args[index] === "string" ? (args[index] as string) : "";

export function historyOperations(deps: HistoryExportDeps): Operations {
  // Parses, imports, fills locked rows, then tells the list; the error text when any step fails.
  const importInto = async (
    ctx: Context,
    session: HistorySession,
    json: Uint8Array,
  ): Promise<string | undefined> => {
    const imported = await importHistoryJSON(ctx, session.importDeps(ctx.operationID), json);
    if (!imported.ok) return imported.error.text;
    await session.announce(ctx.operationID, imported.value);
    return undefined;
  };

  // Every answer is a text; whatever throws underneath is reported in it too.
  const guarded =
    (onThrow: (text: string) => string, body: (ctx: Context, args: unknown[]) => Promise<string>) =>
    async (ctx: Context, args: unknown[]) => {
      try {
        return await body(ctx, args);
      } catch (thrown) {
        return onThrow(thrown instanceof Error ? thrown.message : String(thrown));
      }
    };
  const plain = (body: (ctx: Context, args: unknown[]) => Promise<string>) => guarded((text) => text, body);
  const asJson = (body: (ctx: Context, args: unknown[]) => Promise<string>) => guarded(errorAnswer, body);

  return {
    e2eeExportHistory: plain(async () => (deps.session() ? EXPORT_UNSUPPORTED : SDK_NOT_LOGGED_IN)),

    e2eeImportHistory: plain(async (ctx, args) => {
      const session = deps.session();
      if (!session) return SDK_NOT_LOGGED_IN;
      const read = deps.readFile(arg(args, 0));
      if (!read.ok) return read.error.text;
      return (await importInto(ctx, session, read.value)) ?? "";
    }),

    e2eePrepareTransfer: guarded(
      () => "",
      async () => {
        const manager = deps.manager();
        if (!manager) return "";
        const prepared = await manager.transfers.PrepareTransfer();
        if (!prepared.ok) return "";
        const { publicKey, sessionID } = prepared.value;
        return JSON.stringify({ deviceID: manager.deviceID(), pubKey: bytesToBase64(publicKey), sessionID });
      },
    ),

    e2eeSendTransfer: plain(async (_ctx, args) => {
      if (!deps.session()) return SDK_NOT_LOGGED_IN;
      if (!deps.manager()) return E2EE_NOT_ACTIVE;
      const peer = decodeBase64Strict(arg(args, 1));
      if ("error" in peer) return `bad peer key: ${peer.error}`;
      return EXPORT_UNSUPPORTED;
    }),

    e2eeReceiveTransfer: asJson(async (ctx, args) => {
      const session = deps.session();
      if (!session) return errorAnswer(SDK_NOT_LOGGED_IN);
      const manager = deps.manager();
      if (!manager) return errorAnswer(E2EE_NOT_ACTIVE);
      const sessionID = arg(args, 0);
      const received = await manager.transfers.ReceiveTransferBlob(ctx, sessionID);
      if (!received.ok) return errorAnswer(received.error.text);
      if (!received.value.ready) return JSON.stringify({ ready: false });
      const failed = await importInto(ctx, session, received.value.plaintext);
      if (failed !== undefined) return errorAnswer(failed);
      // Only a history that was imported ends the transfer; a failed import can be asked for again.
      await manager.transfers.ClearTransfer(ctx, sessionID);
      return JSON.stringify({ done: true, ready: true });
    }),

    e2eeBackupCreate: asJson(async () => {
      if (!deps.session()) return errorAnswer(SDK_NOT_LOGGED_IN);
      if (!deps.manager()) return errorAnswer(E2EE_NOT_ACTIVE);
      return errorAnswer(EXPORT_UNSUPPORTED);
    }),

    e2eeBackupRestore: asJson(async (ctx, args) => {
      const session = deps.session();
      if (!session) return errorAnswer(SDK_NOT_LOGGED_IN);
      const manager = deps.manager();
      if (!manager) return errorAnswer(E2EE_NOT_ACTIVE);
      const key = decodeBase64Strict(arg(args, 0));
      if ("error" in key) return errorAnswer(BAD_RECOVERY_KEY);
      const backup = await manager.directory.getBackup(ctx);
      if (!backup.ok) return errorAnswer(backup.error.text);
      if (!backup.value.exists) return JSON.stringify({ exists: false });
      let plaintext: Uint8Array;
      try {
        plaintext = await OpenBackup(key.bytes, backup.value.blob);
      } catch {
        return errorAnswer(WRONG_KEY_OR_CORRUPT);
      }
      const failed = await importInto(ctx, session, plaintext);
      return failed === undefined ? JSON.stringify({ ok: true }) : errorAnswer(failed);
    }),

    e2eeBackupExists: asJson(async (ctx) => {
      if (!deps.session()) return errorAnswer(SDK_NOT_LOGGED_IN);
      const manager = deps.manager();
      if (!manager) return errorAnswer(E2EE_NOT_ACTIVE);
      const backup = await manager.directory.getBackup(ctx);
      if (!backup.ok) return errorAnswer(backup.error.text);
      const { exists, keyID, updatedAt } = backup.value;
      return JSON.stringify({ exists, keyID, updatedAt });
    }),

    e2eeBackupDelete: plain(async (ctx) => {
      if (!deps.session()) return SDK_NOT_LOGGED_IN;
      const manager = deps.manager();
      if (!manager) return E2EE_NOT_ACTIVE;
      const deleted = await manager.directory.deleteBackup(ctx);
      return deleted.ok ? "" : deleted.error.text;
    }),
  };
}

/** The exports whose arguments or answers carry secrets (recovery key, transfer session): never logged. */
export const UNLOGGED_EXPORTS: ReadonlySet<string> = new Set([
  "e2eeBackupRestore",
  "e2eePrepareTransfer",
  "e2eeReceiveTransfer",
  "e2eeSendTransfer",
]);

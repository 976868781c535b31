// The history exports: chat backups, device transfers and imports from a file. Each answers one text
// and never rejects; checks run signed-in core, active manager, arguments, then the operation.
import type { Context } from "../connection/context.ts";
import type { Session } from "../sdk/session.ts";
import { bytesToBase64 } from "../util/base64.ts";
import { BAD_RECOVERY_KEY, OpenBackup, WRONG_KEY_OR_CORRUPT } from "./backup.ts";
import type { ExportEnv, Handler } from "./exports.ts";
import { jsonAnswer, NOT_ACTIVE, NOT_LOGGED_IN } from "./exports.ts";
import { decodeBase64 } from "./frames.ts";
import { importHistoryJSON } from "./history.ts";
import { announceImport, sessionImportDeps } from "./historyStore.ts";
import { ClearTransfer, PrepareTransfer, ReceiveTransferBlob } from "./transfer.ts";

const jsonError = (error: string) => jsonAnswer({ error });

// Parses, imports, fills locked rows, then tells the list; the error text when a step fails.
async function importInto(ctx: Context, session: Session, json: Uint8Array): Promise<string | undefined> {
  const imported = await importHistoryJSON(ctx, sessionImportDeps(session, ctx.operationID), json);
  if (!imported.ok) return imported.error.text;
  await announceImport(session, ctx.operationID, imported.value);
  return undefined;
}

// The signed-in session and the active manager, or the JSON error answer naming what is missing.
const activeOrError = ({ session, manager }: ExportEnv) =>
  !session ? jsonError(NOT_LOGGED_IN) : !manager ? jsonError(NOT_ACTIVE) : { session, manager };

export const HISTORY_EXPORTS: ReadonlyArray<readonly [name: string, handler: Handler]> = [
  [
    "e2eeImportHistory",
    async ({ ctx, session, encryption }, [path = ""]) => {
      if (!session) return NOT_LOGGED_IN;
      const read = encryption.deps.files.readFile(path);
      if (!read.ok) return read.error.message;
      return (await importInto(ctx, session, read.value)) ?? "";
    },
  ],
  [
    "e2eePrepareTransfer",
    async ({ ctx, manager }) => {
      if (!manager) return "";
      const prepared = await PrepareTransfer(manager);
      if (!prepared.ok) {
        // The answer is empty; the log keeps why.
        manager.deps.log.warn(ctx.operationID, "e2ee transfer not prepared", { error: prepared.error.text });
        return "";
      }
      const { publicKey, sessionID } = prepared.value;
      return jsonAnswer({ deviceID: manager.deviceID, pubKey: bytesToBase64(publicKey), sessionID });
    },
  ],
  [
    "e2eeReceiveTransfer",
    async (env, [sessionID = ""]) => {
      const active = activeOrError(env);
      if (typeof active === "string") return active;
      const received = await ReceiveTransferBlob(active.manager, env.ctx, sessionID);
      if (!received.ok) return jsonError(received.error.text);
      if (!received.value.ready) return jsonAnswer({ ready: false });
      const failed = await importInto(env.ctx, active.session, received.value.plaintext);
      if (failed !== undefined) return jsonError(failed);
      // Only an imported history ends the transfer; after a failed import it can be asked for again.
      await ClearTransfer(active.manager, env.ctx, sessionID);
      return jsonAnswer({ done: true, ready: true });
    },
  ],
  [
    "e2eeBackupRestore",
    async (env, [keyText = ""]) => {
      const active = activeOrError(env);
      if (typeof active === "string") return active;
      const key = decodeBase64(keyText);
      if (!key.ok) return jsonError(BAD_RECOVERY_KEY);
      const backup = await active.manager.dir.getBackup(env.ctx);
      if (!backup.ok) return jsonError(backup.error.text);
      if (!backup.value.exists) return jsonAnswer({ exists: false });
      let plaintext: Uint8Array;
      try {
        plaintext = await OpenBackup(key.value, backup.value.blob);
      } catch {
        return jsonError(WRONG_KEY_OR_CORRUPT);
      }
      const failed = await importInto(env.ctx, active.session, plaintext);
      return failed === undefined ? jsonAnswer({ ok: true }) : jsonError(failed);
    },
  ],
  [
    "e2eeBackupExists",
    async (env) => {
      const active = activeOrError(env);
      if (typeof active === "string") return active;
      const backup = await active.manager.dir.getBackup(env.ctx);
      if (!backup.ok) return jsonError(backup.error.text);
      const { exists, keyID, updatedAt } = backup.value;
      return jsonAnswer({ exists, keyID, updatedAt });
    },
  ],
  [
    "e2eeBackupDelete",
    async ({ ctx, session, manager }) => {
      if (!session) return NOT_LOGGED_IN;
      if (!manager) return NOT_ACTIVE;
      const deleted = await manager.dir.deleteBackup(ctx);
      return deleted.ok ? "" : deleted.error.text;
    },
  ],
];

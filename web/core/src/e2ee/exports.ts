// The encryption exports to the page: 18 functions after the stock ones. Each answers one text inside
// a one-item list and never rejects; failures are inside the text. Checks run in a fixed order:
// signed-in core, active manager, arguments, then the operation.
import { Context } from "../connection/context.ts";
import { newOperationID } from "../connection/longConn.ts";
import type { ImCore, Session } from "../sdk/session.ts";
import { bytesToBase64 } from "../util/base64.ts";
import { Encrypted } from "./conversations.ts";
import { decodeBase64 } from "./frames.ts";
import type { Encryption } from "./lifecycle.ts";
import type { Manager } from "./manager.ts";
import { removeRevoked } from "./ordered.ts";
import { CallKey, SafetyNumber } from "./safetyNumber.ts";

export const NOT_LOGGED_IN = "sdk not logged in";
export const NOT_ACTIVE = "e2ee not active";
export const SESSION_NOT_ACTIVE = "e2ee session not active";
export const EXPORT_UNSUPPORTED = "history export unsupported on this platform";
export const DEVICE_ID_WAIT_MS = 20_000;

export interface ExportEnv {
  ctx: Context;
  signedIn: boolean;
  session: Session | undefined;
  manager: Manager | undefined;
  encryption: Encryption;
}

export type Handler = (env: ExportEnv, args: string[]) => Promise<string>;

/** A JSON answer whose keys are written in alphabetical order. */
export function jsonAnswer(fields: Record<string, unknown>): string {
  const sorted: Record<string, unknown> = {};
  for (const key of Object.keys(fields).sort()) sorted[key] = fields[key];
  return JSON.stringify(sorted);
}
const jsonError = (error: string) => jsonAnswer({ error });

export const E2EE_EXPORTS: ReadonlyArray<readonly [name: string, handler: Handler]> = [
  [
    "e2eeGetCallKey",
    async ({ manager }, [conversationID = ""]) => {
      if (!manager) return "";
      const key = await CallKey(manager, conversationID, manager.deps);
      return key ? bytesToBase64(key) : "";
    },
  ],
  [
    "e2eeConversationEncrypted",
    async ({ manager }, [conversationID = ""]) => {
      return manager && (await Encrypted(manager, conversationID)) ? "1" : "0";
    },
  ],
  [
    "e2eeGetSafetyNumber",
    async ({ manager }, [conversationID = ""]) => {
      return (manager && (await SafetyNumber(manager, conversationID))) ?? "";
    },
  ],
  [
    "e2eeMessageStatus",
    async ({ manager, session }, [conversationID = "", clientMsgID = ""]) => {
      if (!manager || !session) return "";
      const found = await session.db.find<Record<string, unknown>>("getMessage", conversationID, clientMsgID);
      if (!found.ok || !found.value) return "";
      const content = found.value.content;
      if (typeof content !== "string") return "";
      return JSON.stringify(await manager.MessageStatus(conversationID, clientMsgID, content));
    },
  ],
  [
    "e2eeRetryConversation",
    async ({ ctx, manager }, [conversationID = ""]) => {
      // Answers at once; the retry runs on its own.
      if (manager) void manager.Retry(manager.runCtx ?? ctx, conversationID).catch(() => {});
      return "";
    },
  ],
  [
    "e2eeConversationOpened",
    async (env, [conversationID = ""]) => {
      if (env.manager?.ordered) env.manager.kick(conversationID);
      return "";
    },
  ],
  [
    "e2eeListDevices",
    async ({ ctx, manager }) => {
      if (!manager) return "";
      const listed = await manager.dir.listDevices(ctx, { userID: manager.userID });
      if (!listed.ok) return "";
      const devices = listed.value.map((device) => ({
        deviceID: device.deviceID,
        registeredAt: device.registeredAt,
      }));
      return jsonAnswer({ devices, thisDeviceID: manager.deviceID });
    },
  ],
  [
    "e2eeDeviceID",
    async ({ encryption }) => encryption.AwaitRegistered(Context.background(), DEVICE_ID_WAIT_MS),
  ],
  [
    "e2eeRevokeDevice",
    async ({ ctx, manager }, [deviceID = ""]) => {
      if (!manager) return SESSION_NOT_ACTIVE;
      const revoked = await manager.dir.revokeDevice(ctx, {
        userID: manager.userID,
        deviceID,
        byDeviceID: manager.deviceID,
      });
      if (!revoked.ok) return revoked.error.text;
      // Taken at once: the device leaves every key group here before the answer (this device itself
      // can no longer change any).
      if (deviceID === manager.deviceID) return "";
      const removed = await removeRevoked(manager, ctx, { userID: manager.userID, deviceID });
      return removed?.text ?? "";
    },
  ],
  ["e2eeExportHistory", async (env) => (env.signedIn ? EXPORT_UNSUPPORTED : NOT_LOGGED_IN)],
  [
    "e2eeSendTransfer",
    async (env, [, peerKey = ""]) => {
      if (!env.signedIn) return NOT_LOGGED_IN;
      if (!env.manager) return NOT_ACTIVE;
      const key = decodeBase64(peerKey);
      return key.ok ? EXPORT_UNSUPPORTED : `bad peer key: ${key.error.text}`;
    },
  ],
  [
    "e2eeBackupCreate",
    async (env) => jsonError(!env.signedIn ? NOT_LOGGED_IN : !env.manager ? NOT_ACTIVE : EXPORT_UNSUPPORTED),
  ],
];

// Recovery keys, transfer sessions and call keys never reach a log line, not even in development builds.
const REDACTED_ARGS = new Set(["e2eeBackupRestore", "e2eeReceiveTransfer", "e2eeSendTransfer"]);
const REDACTED_RESULTS = new Set(["e2eeGetCallKey", "e2eePrepareTransfer"]);

/** The page function of one encryption export. */
export function e2eeExportFunction(core: ImCore, encryption: Encryption, name: string, handler: Handler) {
  const { log, clock } = core.deps;
  return async (operationID: unknown, ...args: unknown[]): Promise<[string]> => {
    const op = typeof operationID === "string" && operationID ? operationID : newOperationID(clock);
    log.debug(op, "call", { name, args: REDACTED_ARGS.has(name) ? "[redacted]" : args });
    let answer: string;
    try {
      const env: ExportEnv = {
        ctx: Context.background(op),
        signedIn: core.session !== undefined,
        session: core.session,
        manager: encryption.active,
        encryption,
      };
      answer = await handler(
        env,
        args.map((arg) => (typeof arg === "string" ? arg : String(arg ?? ""))),
      );
    } catch (fault) {
      answer = "";
      log.warn(op, "e2ee export failed", { name, error: String(fault) });
    }
    log.debug(op, "result", { name, result: REDACTED_RESULTS.has(name) ? "[redacted]" : answer });
    return [answer];
  };
}

// What the page relies on of the IM core bundle. The core is its own bundle: evaluating it installs
// `commonEventFunc` and its exports on the global object. Every export takes the operation id first,
// returns a promise, and rejects with a CoreRejection. Events arrive as JSON texts through the one
// callback handed to `commonEventFunc`.
import type { IMConfig as CoreIMConfig } from "@zelquin/core/config";

/** The core's event record (the callback receives it as a JSON text). */
export interface CoreEventRecord {
  event: string;
  errCode: number;
  errMsg: string;
  /** The payload, usually itself a JSON text; absent when there is none. */
  data?: unknown;
  operationID: string;
}

/** A failed core call rejects with this record. */
export interface CoreRejection {
  errCode: number;
  errMsg: string;
  operationID: string;
}

export type CoreExport = (operationID: string, ...args: unknown[]) => Promise<unknown>;

/** The global that installs the event callback. */
export type CommonEventFunc = (callback: (eventText: string) => void) => void;

/**
 * The running core as its bundle describes it (the module's `runtime` export). Both members are
 * optional: a core that gives no way to see it stop is simply not watched.
 */
export interface CoreRuntime {
  /** Settles when the core has stopped for good. */
  exited?: Promise<unknown>;
  /** The core's stop function; the watch wraps it to learn the exit code. */
  exit?: (code: number) => void;
}

/** The module the core bundle is, once evaluated. */
export interface CoreModule {
  runtime?: CoreRuntime;
}

/** The login configuration given to `initSDK`: the core's record, without the keys the page leaves empty. */
export type IMConfig = Omit<CoreIMConfig, "systemType" | "objectProxy">;

export const CoreErrorCode = {
  network: 10000,
  networkTimeout: 10001,
  invalidArguments: 10002,
  deadlineExceeded: 10003,
  internal: 10006,
  loggedInRepeatedly: 10102,
} as const;

export const COMMON_EVENT_FUNC = "commonEventFunc";

/** The core's exports besides `commonEventFunc`, in the order it installs them (the core's own list). */
export { EXPORT_NAMES as CORE_EXPORTS } from "@zelquin/core/export-names";

export function coreGlobal(name: string): unknown {
  return (globalThis as Record<string, unknown>)[name];
}

// A fresh operation id: a random version-4 UUID, lower-case and hyphenated.
export function newOperationId(): string {
  return globalThis.crypto.randomUUID();
}

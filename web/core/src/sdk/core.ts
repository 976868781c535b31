// Builds the core from its outside worlds and installs it on a global object.
import type { Clock } from "../connection/clock.ts";
import { platformCompression } from "../connection/frames.ts";
import type { WebSocketFactory } from "../connection/socket.ts";
import type { DatabaseCall, Timers } from "../database/invoke.ts";
import { encryptionHooks } from "../e2ee/coreHooks.ts";
import { wasmEngine } from "../e2ee/engine.ts";
import { globalFiles } from "../e2ee/files.ts";
import { CoreEncryption } from "../e2ee/coreSeam.ts";
import { E2EE_EXPORTS, e2eeExportFunction } from "../e2ee/exports.ts";
import { HISTORY_EXPORTS } from "../e2ee/historyExports.ts";
import { globalDatabaseCall } from "./db.ts";
import { installExports } from "./exports.ts";
import { plainHooks, type MessageHooks } from "./hooks.ts";
import { hostLogOn } from "./hostlog.ts";
import { CoreLog, type LogSink } from "./log.ts";
import { ImCore, type CoreDeps } from "./session.ts";

export interface CoreOptions {
  global: Record<string, unknown>;
  clock: Clock;
  // The encryption side's own timers (its service loop and retries, engine call limits); the core's
  // clock unless given.
  encryptionClock?: Clock;
  openSocket: WebSocketFactory;
  // The page's database functions unless given.
  databaseCall?: DatabaseCall;
  timers?: Timers;
  hooks?: MessageHooks;
  // Debug lines (every call, result and event) only in development builds.
  development?: boolean;
  logSink?: LogSink;
  fetch?: typeof fetch;
  tuning?: Pick<CoreDeps, "connTiming" | "handOverLimitMs" | "partStallMs">;
}

export function startCore(options: CoreOptions): ImCore<CoreEncryption> {
  const log = new CoreLog({ development: options.development === true }, options.logSink);
  const hostlog = hostLogOn(options.global);
  const encryptionClock = options.encryptionClock ?? options.clock;
  const encryption = new CoreEncryption({
    engine: wasmEngine({ global: options.global, clock: encryptionClock }),
    files: globalFiles(options.global),
    clock: encryptionClock,
    log,
    hostlog,
  });
  const deps: CoreDeps<CoreEncryption> = {
    clock: options.clock,
    openSocket: options.openSocket,
    databaseCall: options.databaseCall ?? globalDatabaseCall(options.global),
    timers: options.timers ?? {
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
    log,
    hostlog,
    hooks: encryptionHooks(options.hooks ?? plainHooks, { encryption, log, session: () => core.session }),
    encryption,
    compression: platformCompression,
    ...(options.fetch ? { fetch: options.fetch } : {}),
    ...options.tuning,
  };
  // The hooks read the session of this core only once it runs.
  const core = new ImCore(deps);
  // The encryption exports run through their own convention, on the manager of this core.
  const e2ee = new Map([...E2EE_EXPORTS, ...HISTORY_EXPORTS]);
  installExports(core, options.global, (name) => {
    const handler = e2ee.get(name);
    return handler ? e2eeExportFunction(core, encryption, name, handler) : undefined;
  });
  return core;
}

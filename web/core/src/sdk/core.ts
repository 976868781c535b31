// Builds the core from its outside worlds and installs it on a global object.
import type { Clock } from "../connection/clock.ts";
import { platformCompression } from "../connection/frames.ts";
import type { WebSocketFactory } from "../connection/socket.ts";
import type { DatabaseCall, Timers } from "../database/invoke.ts";
import { encryptionHooks } from "../e2ee/coreHooks.ts";
import { wasmEngine } from "../e2ee/engine.ts";
import { globalFiles } from "../e2ee/files.ts";
import { Encryption } from "../e2ee/lifecycle.ts";
import { globalDatabaseCall } from "./db.ts";
import { installExports } from "./exports.ts";
import { plainHooks, type MessageHooks } from "./hooks.ts";
import { hostLogOn } from "./hostlog.ts";
import { CoreLog, type LogSink } from "./log.ts";
import { ImCore, type CoreDeps } from "./session.ts";

export interface CoreOptions {
  global: Record<string, unknown>;
  clock: Clock;
  openSocket: WebSocketFactory;
  // The page's database functions unless given.
  databaseCall?: DatabaseCall;
  timers?: Timers;
  hooks?: MessageHooks;
  // Debug lines (every call, result and event) only in development builds.
  development?: boolean;
  logSink?: LogSink;
  fetch?: typeof fetch;
  tuning?: Pick<CoreDeps, "connTiming" | "handOverLimitMs">;
}

export function startCore(options: CoreOptions): ImCore {
  const log = new CoreLog({ development: options.development === true }, options.logSink);
  const hostlog = hostLogOn(options.global);
  const encryption = new Encryption({
    engine: wasmEngine({ global: options.global, clock: options.clock }),
    files: globalFiles(options.global),
    clock: options.clock,
    log,
    hostlog,
  });
  const deps: CoreDeps = {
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
  installExports(core, options.global);
  return core;
}

// Builds the core from its outside worlds and installs it on a global object.
import type { Clock } from "../connection/clock.ts";
import { platformCompression } from "../connection/frames.ts";
import type { WebSocketFactory } from "../connection/socket.ts";
import type { DatabaseCall, Timers } from "../database/invoke.ts";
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
  const deps: CoreDeps = {
    clock: options.clock,
    openSocket: options.openSocket,
    databaseCall: options.databaseCall ?? globalDatabaseCall(options.global),
    timers: options.timers ?? {
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
    log: new CoreLog({ development: options.development === true }, options.logSink),
    hostlog: hostLogOn(options.global),
    hooks: options.hooks ?? plainHooks,
    compression: platformCompression,
    ...(options.fetch ? { fetch: options.fetch } : {}),
    ...options.tuning,
  };
  const core = new ImCore(deps);
  installExports(core, options.global);
  return core;
}

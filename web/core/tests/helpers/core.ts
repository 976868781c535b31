// An IM core in this process, as the page runs it: exports on its own global object, the real
// database worker (in-memory SQLite) behind the database client, and the devserver over real sockets.
import { expect } from "vitest";
import { systemClock } from "../../src/connection/clock.ts";
import type { Clock } from "../../src/connection/clock.ts";
import type { DatabaseCall, Timers } from "../../src/database/invoke.ts";
import { startCore } from "../../src/sdk/core.ts";
import { Db } from "../../src/sdk/db.ts";
import type { EventRecord } from "../../src/sdk/emitter.ts";
import type { LogSink } from "../../src/sdk/log.ts";
import type { MessageHooks } from "../../src/sdk/hooks.ts";
import type { CoreEncryption } from "../../src/e2ee/coreSeam.ts";
import type { CoreDeps, ImCore } from "../../src/sdk/session.ts";
import { nodeWebSocket, type ImDevServer } from "./devserver.ts";
import { until } from "./until.ts";

export { until };

interface WorkerModules {
  client: {
    DatabaseClient: new (options: { spawn: () => unknown }) => { call: DatabaseCall; terminate(): void };
  };
  harness: { spawnInProcess(): unknown };
}

async function loadWorker(): Promise<WorkerModules> {
  // The worker package builds on this one, so it is loaded at run time, not imported.
  const at = (path: string) => new URL(`../../../worker/${path}`, import.meta.url).pathname;
  const [client, harness] = await Promise.all([
    import(/* @vite-ignore */ at("src/client.ts")),
    import(/* @vite-ignore */ at("tests/harness.ts")),
  ]);
  return { client, harness } as WorkerModules;
}

/** The database worker alone (in-memory SQLite), opened for a user. */
export async function startDatabase(userID: string, timers: Timers) {
  const { client, harness } = await loadWorker();
  const database = new client.DatabaseClient({ spawn: () => harness.spawnInProcess() });
  const db = new Db((name, ...params) => database.call(name, ...params), timers);
  const opened = await db.call("initDB", userID, "./");
  if (!opened.ok) throw new Error(opened.error.text);
  return { db, close: () => database.terminate() };
}

export interface TestCore {
  core: ImCore<CoreEncryption>;
  global: Record<string, unknown>;
  events: EventRecord[];
  hostLines: string[];
  databaseCalls: string[];
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>;
  database: DatabaseCall;
  close(): Promise<void>;
}

export const clockTimers = (clock: Clock): Timers => ({
  setTimeout: (callback, ms) => clock.setTimer(ms, callback),
  clearTimeout: (handle) => (handle as { cancel(): void } | undefined)?.cancel(),
});

export interface TestCoreOptions {
  clock: Clock;
  // The encryption side's own clock (the core's unless given).
  encryptionClock?: Clock;
  // Wraps the database (for example to hold a call).
  wrapDatabase?: (call: DatabaseCall) => DatabaseCall;
  hooks?: MessageHooks;
  tuning?: Pick<CoreDeps, "connTiming" | "handOverLimitMs" | "partStallMs">;
  fetch?: typeof fetch;
  // Where the core's own log lines go (the console unless given).
  logSink?: LogSink;
}

let operation = 0;

export async function startTestCore(options: TestCoreOptions): Promise<TestCore> {
  const { client, harness } = await loadWorker();
  const database = new client.DatabaseClient({ spawn: () => harness.spawnInProcess() });
  const databaseCalls: string[] = [];
  const direct: DatabaseCall = (name, ...params) => {
    databaseCalls.push(name);
    return database.call(name, ...params);
  };
  const databaseCall = options.wrapDatabase ? options.wrapDatabase(direct) : direct;
  const global: Record<string, unknown> = {};
  const hostLines: string[] = [];
  global.zqLog = (line: string) => hostLines.push(line);
  const core = startCore({
    global,
    clock: options.clock,
    ...(options.encryptionClock ? { encryptionClock: options.encryptionClock } : {}),
    openSocket: nodeWebSocket,
    databaseCall,
    timers: clockTimers(options.clock),
    ...(options.hooks ? { hooks: options.hooks } : {}),
    ...(options.tuning ? { tuning: options.tuning } : {}),
    ...(options.fetch ? { fetch: options.fetch } : {}),
    ...(options.logSink ? { logSink: options.logSink } : {}),
  });
  const events: EventRecord[] = [];
  (global.commonEventFunc as (callback: (text: string) => void) => void)((text) =>
    events.push(JSON.parse(text) as EventRecord),
  );
  const call = <T>(name: string, ...args: unknown[]) =>
    (global[name] as (...all: unknown[]) => Promise<T>)(`test-${name}-${++operation}`, ...args);
  return {
    core,
    global,
    events,
    hostLines,
    databaseCalls,
    call,
    database: direct,
    close: async () => {
      if (core.loginStatus !== 1) await call("logout").catch(() => undefined);
      database.terminate();
    },
  };
}

export async function loggedInCore(
  server: ImDevServer,
  userID: string,
  options: TestCoreOptions,
): Promise<TestCore> {
  const test = await startTestCore(options);
  await test.call("initSDK", configFor(server));
  await test.call("login", userID, await server.token(userID, 5));
  return test;
}

export const configFor = (server: ImDevServer, platformID = 5) =>
  JSON.stringify({
    systemType: "desktop",
    platformID,
    apiAddr: server.url,
    wsAddr: server.wsAddr,
    dataDir: "./",
    logLevel: 5,
    isLogStandardOutput: false,
    logFilePath: "./",
    isExternalExtensions: false,
    e2eeEnabled: false,
    e2eeDeviceID: "",
  });

/** The answer of a call, noting whether it has arrived yet. */
export function answerOf(call: Promise<unknown>) {
  const state: { done: boolean; value?: unknown } = { done: false };
  void call.then((value) => Object.assign(state, { done: true, value }));
  return state;
}

export const eventsNamed = (test: TestCore, name: string) =>
  test.events.filter((event) => event.event === name);

/** One message as the core has it stored, found by its conversation and client id. */
export const storedMessage = async (test: TestCore, conversationID: string, clientMsgID: string) =>
  JSON.parse(
    await test.call<string>(
      "findMessageList",
      JSON.stringify([{ conversationID, clientMsgIDList: [clientMsgID] }]),
    ),
  ).findResultItems[0]?.messageList[0];

/** A line of a conversation as the core answers it. */
export interface Line {
  clientMsgID: string;
  contentType: number;
  status: number;
}

/** The conversation's newest lines (up to 50), as a page of its history answers them. */
export const threadOf = async (test: TestCore, conversationID: string) =>
  (
    JSON.parse(
      await test.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 50 })),
    ) as { messageList: Line[] }
  ).messageList;

/** Signs the core out and in again as the same user; answers once the new session's first sync finished. */
export async function signInAgain(test: TestCore, server: ImDevServer, userID: string): Promise<void> {
  await test.call("logout");
  const started = test.events.length;
  await test.call("login", userID, await server.token(userID, 5));
  await until(() =>
    expect(test.events.slice(started).some((event) => event.event === "OnSyncServerFinish")).toBe(true),
  );
}

/** A one-pixel picture message made from bytes put in the file map under `uuid`; answers its record text. */
export async function pictureMessage(
  test: TestCore,
  uuid: string,
  bytes: Uint8Array<ArrayBuffer>,
): Promise<string> {
  await test.database("fileMapSet", uuid, new Blob([bytes]));
  const picture = JSON.stringify({ uuid, type: "image/png", size: bytes.length, width: 1, height: 1 });
  const [created] = await test.call<string[]>("createImageMessageByURL", "", picture, picture, picture);
  return created!;
}

/** Sends a text and waits until the sender's copy carries the server's seq. */
export async function sendSettled(from: TestCore, text: string, recvID: string, conversationID: string) {
  const [created] = await from.call<string[]>("createTextMessage", text);
  const sent = JSON.parse(await from.call<string>("sendMessage", created, recvID, "", "", false));
  await until(async () =>
    expect((await storedMessage(from, conversationID, sent.clientMsgID)).seq).toBeGreaterThan(0),
  );
  return sent;
}

/** Ada (1001) and Ben (1002) signed in on the real clock, each past its first sync. */
export async function signedInPair(server: ImDevServer): Promise<{ ada: TestCore; ben: TestCore }> {
  const ada = await loggedInCore(server, "1001", { clock: systemClock });
  const ben = await loggedInCore(server, "1002", { clock: systemClock });
  await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
  await until(() => expect(eventsNamed(ada, "OnSyncServerFinish").length).toBeGreaterThan(0));
  return { ada, ben };
}

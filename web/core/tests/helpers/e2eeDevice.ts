// One device of the key-group tests: a real MLS engine (command host), the devserver's directory and
// a manager built by `NewManager`, on a clock the test owns. Directory operations can be overridden
// per device to inject faults the devserver does not make.
import { createApiPost } from "../../src/connection/api.ts";
import type { Clock, FakeClock } from "../../src/connection/clock.ts";
import { Context } from "../../src/connection/context.ts";
import type { MsgData } from "../../src/connection/messages.ts";
import { serverDirectory, type directory } from "../../src/e2ee/directory.ts";
import { wasmEngine } from "../../src/e2ee/engine.ts";
import { NewManager, type Manager } from "../../src/e2ee/manager.ts";
import { unframeList } from "../../src/e2ee/frames.ts";
import { ensureKeyPackages, ensureRegistered, REGISTER_PROTOCOL } from "../../src/e2ee/registration.ts";
import { startCommandHost, type CommandHost } from "./commandHost.ts";
import { afterAll, beforeAll, expect } from "vitest";
import { startImDevServer, type ImDevServer } from "./devserver.ts";
import { memoryFiles } from "./files.ts";
import { until } from "./until.ts";

export interface LogLine {
  level: string;
  msg: string;
  fields?: Record<string, unknown>;
}

export interface TestDevice {
  userID: string;
  deviceID: string;
  manager: Manager;
  host: CommandHost;
  ctx: Context;
  /** Paths and bodies of the directory requests sent. */
  sent: Array<{ path: string; body: Record<string, unknown> }>;
  logs: LogLine[];
  hostLines: string[];
  overrides: Partial<directory>;
  /** The next request to the path reaches the server, but its answer is lost. */
  loseAnswer(path: string): void;
  /** The raw directory, without overrides. */
  base: directory;
  /** Time spent inside engine calls (milliseconds), per page function too, and the longest single call. */
  engineTime: { total: number; byName: Map<string, number>; longest: number; longestName: string };
}

/**
 * Moves the fake clock past short timers (a second or less: the pauses between attempts) as they are
 * set, until the answered stop is called; longer timers are left for the test to move to.
 */
export function passShortTimers(clock: FakeClock): () => void {
  let done = false;
  void (async () => {
    while (!done) {
      await new Promise((resolve) => setTimeout(resolve, 2));
      const short = clock.pendingDelays().filter((delay) => delay <= 1_000);
      if (!done && short.length > 0) await clock.advance(Math.max(...short));
    }
  })();
  return () => (done = true);
}

/** Runs work that may pause on the fake clock, moving the clock past short timers meanwhile. */
export async function drive<T>(clock: FakeClock, work: Promise<T>): Promise<T> {
  const stop = passShortTimers(clock);
  try {
    return await work;
  } finally {
    stop();
  }
}

/** Seals a direct text from one device to its peer (content type 101), or throws the sealing error. */
export async function sealText(
  clock: FakeClock,
  from: TestDevice,
  peer: string,
  conversationID: string,
  clientMsgID: string,
  words: string,
) {
  const content = new TextEncoder().encode(words);
  const sealed = await drive(
    clock,
    from.manager.EncryptForConversation(from.ctx, conversationID, peer, clientMsgID, 101, content),
  );
  if (!sealed.ok) throw new Error(sealed.error.text);
  return sealed.value;
}

/** The device asks the author of a message to send it again: in a one-to-one chat, or in the group. */
export const askAgain = (
  asker: TestDevice,
  conversationID: string,
  author: string,
  clientMsgID: string,
  groupID?: string,
) =>
  asker.base.resendRequest(asker.ctx, {
    conversationID,
    deviceID: asker.deviceID,
    ...(groupID === undefined ? { peerUserID: author } : { groupID }),
    items: [{ clientMsgID, authorUserID: author }],
  });

/** Starts the device's service; answers once its first run is over, with the step that stops it. */
export async function runService(device: TestDevice): Promise<() => Promise<void>> {
  const [ctx, stop] = Context.background().withCancel();
  const running = device.manager.Run(ctx);
  await until(() =>
    expect(device.logs.some((line) => line.msg === "e2ee manager running on ordered key groups")).toBe(true),
  );
  return async () => {
    stop();
    expect(await running).toBeUndefined();
  };
}

export type EngineTime = TestDevice["engineTime"];

/** Wraps every function installed on the global (the engine bridge) to add up the time spent in it. */
export function timeEngineCalls(global: Record<string, unknown>): EngineTime {
  const engineTime = { total: 0, byName: new Map<string, number>(), longest: 0, longestName: "" };
  for (const [name, fn] of Object.entries(global))
    if (typeof fn === "function")
      global[name] = async (...args: unknown[]) => {
        const start = performance.now();
        try {
          return await (fn as (...all: unknown[]) => Promise<unknown>)(...args);
        } finally {
          const spent = performance.now() - start;
          engineTime.total += spent;
          engineTime.byName.set(name, (engineTime.byName.get(name) ?? 0) + spent);
          if (spent > engineTime.longest) Object.assign(engineTime, { longest: spent, longestName: name });
        }
      };
  return engineTime;
}

export async function startDevice(
  server: ImDevServer,
  clock: Clock,
  userID: string,
  options: { publish?: boolean; encrypt?: boolean; packages?: number } = {},
): Promise<TestDevice> {
  const host = await startCommandHost();
  const global: Record<string, unknown> = {};
  await host.install(global);
  const engineTime = timeEngineCalls(global);
  const logs: LogLine[] = [];
  const at = (level: string) => (_op: string, msg: string, fields?: Record<string, unknown>) =>
    logs.push({ level, msg, ...(fields ? { fields } : {}) });
  const log = { debug: at("debug"), info: at("info"), warn: at("warn"), error: at("error") };
  const hostLines: string[] = [];
  const token = await server.token(userID, 5);
  const sent: TestDevice["sent"] = [];
  const lost = new Set<string>();
  const api = createApiPost({
    apiAddr: server.url,
    token: () => token,
    clock,
    log,
    tokenErrorReaction: () => {},
    // The fake clock never runs out a request's limit while it waits on the real network.
    timeoutMs: 3_600_000,
    fetch: async (request) => {
      const url = new URL((request as Request).url);
      sent.push({ path: url.pathname, body: JSON.parse(await (request as Request).clone().text()) });
      const answer = await fetch(request);
      if (lost.delete(url.pathname)) {
        await answer.text();
        throw new TypeError("network error: connection reset");
      }
      return answer;
    },
  });
  const base = serverDirectory({ api, clock });
  const overrides: Partial<directory> = {};
  const dir = new Proxy(base, {
    get: (target, key: keyof directory) => overrides[key] ?? target[key],
  });
  const made = await NewManager(
    { UserID: userID, DataDir: "./", E2EEEnabled: options.encrypt ?? true, E2EEDeviceID: "" },
    {
      engine: wasmEngine({ global, clock }),
      dir,
      files: memoryFiles(),
      clock,
      log,
      hostlog: (format, ...args) => hostLines.push([format, ...args].join(" | ")),
    },
  );
  if (!made.ok) throw new Error(made.error.text);
  const manager = made.value;
  const ctx = Context.background();
  const registered = await ensureRegistered(manager, ctx);
  if (registered) throw new Error(registered.text);
  if (options.packages !== undefined) {
    // A small stock of its own, for runs with many devices.
    const made = await manager.engine.GenerateKeyPackages(options.packages);
    if (!made.ok) throw new Error(made.error.text);
    const published = await dir.publishKeyPackages(ctx, {
      deviceID: manager.deviceID,
      keyPackages: made.value,
    });
    if (!published.ok) throw new Error(published.error.text);
  } else if (options.publish !== false) {
    const stocked = await ensureKeyPackages(manager, ctx);
    if (stocked) throw new Error(stocked.text);
  }
  return {
    userID,
    deviceID: manager.deviceID,
    manager,
    host,
    ctx,
    sent,
    logs,
    hostLines,
    overrides,
    loseAnswer: (path) => lost.add(path),
    base,
    engineTime,
  };
}

let membersMade = 0;

/**
 * Devices that are only ever added to key groups: each registered with its own real engine (identity,
 * state file) and one published key package. A few command hosts serve them all, opening one device's
 * engine after another, so a thousand devices do not need a thousand processes; what they never do
 * (open a Welcome, seal, follow) needs no engine kept open. Answers their device ids.
 */
export async function registerMembers(
  server: ImDevServer,
  clock: Clock,
  userID: string,
  count: number,
  hosts = 4,
): Promise<string[]> {
  const token = await server.token(userID, 5);
  const log = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };
  const api = createApiPost({
    apiAddr: server.url,
    token: () => token,
    clock,
    log,
    tokenErrorReaction: () => {},
  });
  const dir = serverDirectory({ api, clock });
  const ctx = Context.background();
  const deviceIDs = Array.from({ length: count }, () => `${userID}-member-${++membersMade}`);
  const serve = async (share: string[]) => {
    const host = await startCommandHost();
    const global: Record<string, unknown> = {};
    await host.install(global);
    const engine = wasmEngine({ global, clock });
    try {
      for (const deviceID of share) {
        const opened = await engine.newEngine(`${deviceID}.mls`);
        if (!opened.ok) throw new Error(opened.error.text);
        const credential = await engine.CreateCredential(userID, deviceID);
        if (!credential.ok) throw new Error(credential.error.text);
        const items = unframeList(credential.value);
        if (!items.ok || items.value.length !== 2) throw new Error("malformed credential public blob");
        const [mlsCredential, signatureKey] = items.value as [Uint8Array, Uint8Array];
        const registered = await dir.registerDevice(ctx, {
          deviceID,
          credential: mlsCredential,
          signatureKey,
          protocol: REGISTER_PROTOCOL,
        });
        if (!registered.ok) throw new Error(registered.error.text);
        const made = await engine.GenerateKeyPackages(1);
        if (!made.ok) throw new Error(made.error.text);
        const published = await dir.publishKeyPackages(ctx, { deviceID, keyPackages: made.value });
        if (!published.ok) throw new Error(published.error.text);
      }
    } finally {
      await host.close();
    }
  };
  const per = Math.ceil(count / hosts);
  await Promise.all(Array.from({ length: hosts }, (_, i) => serve(deviceIDs.slice(i * per, (i + 1) * per))));
  return deviceIDs;
}

/** A received text message of a direct chat; the fields given replace the defaults. */
export const testMessage = (fields: Partial<MsgData>): MsgData =>
  ({
    sendID: "",
    recvID: "",
    groupID: "",
    clientMsgID: "",
    serverMsgID: "",
    senderPlatformID: 0,
    senderNickname: "",
    senderFaceURL: "",
    sessionType: 1,
    msgFrom: 100,
    contentType: 101,
    content: new Uint8Array(),
    seq: 0,
    sendTime: 0,
    createTime: 0,
    status: 2,
    isRead: false,
    options: {},
    offlinePushInfo: undefined,
    atUserIDList: [],
    attachedInfo: "",
    ex: "",
    ...fields,
  }) as MsgData;

/** A devserver for the test file and the devices started on it, all closed after the file's tests. */
export function deviceFleet(clock: Clock) {
  let server: ImDevServer | undefined;
  const devices: TestDevice[] = [];
  beforeAll(async () => {
    server = await startImDevServer();
  });
  afterAll(async () => {
    await Promise.all(devices.map((device) => device.host.close()));
    await server?.close();
  });
  const running = () => {
    if (!server) throw new Error("the devserver is not running");
    return server;
  };
  return {
    server: running,
    device: async (userID: string, options: { publish?: boolean; encrypt?: boolean } = {}) => {
      const made = await startDevice(running(), clock, userID, options);
      devices.push(made);
      return made;
    },
  };
}

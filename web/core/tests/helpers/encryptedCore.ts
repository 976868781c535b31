// Whole cores with encryption on, each with a real engine behind the page's bridge functions, signed
// in to one devserver; and the page's calls the exchange tests make on them.
import { expect } from "vitest";
import { FakeClock, systemClock, type Clock } from "../../src/connection/clock.ts";
import { startCommandHost, type CommandHost } from "./commandHost.ts";
import { configFor, startTestCore, until, type TestCore, type TestCoreOptions } from "./core.ts";
import type { ImDevServer } from "./devserver.ts";
import { memoryFiles } from "./files.ts";

/**
 * Starts encrypted cores on the server; `close` ends every one started. With `encryptionClock` the
 * encryption side of every core runs on that clock (its timers move only as the test moves them), the
 * rest of the core on the real one.
 */
export function encryptedCores(server: () => ImDevServer, encryptionClock?: Clock) {
  const hosts: CommandHost[] = [];
  const cores: TestCore[] = [];
  /** A signed-in core with a real engine; `beforeLogin` may wrap what it has before the sign-in starts. */
  const encryptedCore = async (
    userID: string,
    beforeLogin?: (test: TestCore) => void,
    options: Partial<TestCoreOptions> = {},
  ) => {
    const test = await startTestCore({ clock: systemClock, ...options });
    const host = await startCommandHost();
    hosts.push(host);
    cores.push(test);
    await host.install(test.global);
    test.global.fs = memoryFiles();
    const encryption = test.core.deps.encryption;
    if (encryptionClock && encryption) encryption.deps.clock = encryptionClock;
    // A core given a sink for its log writes its lines there.
    const config = { ...JSON.parse(configFor(server())), e2eeEnabled: true };
    if (options.logSink) config.isLogStandardOutput = true;
    await test.call("initSDK", JSON.stringify(config));
    beforeLogin?.(test);
    await test.call("login", userID, await server().token(userID, 5));
    await until(() => expect(test.core.deps.encryption?.active?.registered).toBe(true));
    return test;
  };
  // Ends what was started since the last close, so it serves per test as well as per file.
  const close = async () => {
    await Promise.all(cores.splice(0).map((core) => core.close()));
    await Promise.all(hosts.splice(0).map((host) => host.close()));
  };
  return { encryptedCore, hosts, close };
}

export const sendText = async (test: TestCore, text: string, to: string) => {
  const [created] = await test.call<string[]>("createTextMessage", text);
  return JSON.parse(await test.call<string>("sendMessage", created, to, "", "", false)) as {
    clientMsgID: string;
    status: number;
  };
};

export const sendGroupText = async (test: TestCore, text: string, groupID: string) => {
  const [created] = await test.call<string[]>("createTextMessage", text);
  return JSON.parse(await test.call<string>("sendMessage", created, "", groupID, "", false)) as {
    clientMsgID: string;
  };
};

export const history = async (test: TestCore, conversationID: string) =>
  JSON.parse(
    await test.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 20 })),
  ).messageList as Array<{ clientMsgID: string; textElem?: { content: string }; localEx?: string }>;

/** The conversation's texts by client message id. */
export const texts = async (test: TestCore, conversationID: string) =>
  Object.fromEntries((await history(test, conversationID)).map((m) => [m.clientMsgID, m.textElem?.content]));

/**
 * A fake clock whose short waits (a second or less: the pauses between attempts) pass by themselves, as
 * a device's would; longer ones pass only through `advance`, one move at a time. `stop` ends the driving.
 */
export function drivenClock(start = Date.now()) {
  const clock = new FakeClock(start);
  let turn = Promise.resolve();
  const serially = (move: () => Promise<void>) => (turn = turn.then(move));
  let driving = true;
  void (async () => {
    while (driving) {
      await new Promise((resolve) => setTimeout(resolve, 2));
      await serially(async () => {
        const short = clock.pendingDelays().filter((delay) => delay <= 1_000);
        if (short.length > 0) await clock.advance(Math.max(...short));
      });
    }
  })();
  return {
    clock,
    advance: (ms: number) => serially(() => clock.advance(ms)),
    stop: () => {
      driving = false;
    },
  };
}

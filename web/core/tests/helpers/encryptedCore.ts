// Whole cores with encryption on, each with a real engine behind the page's bridge functions, signed
// in to one devserver; and the page's calls the exchange tests make on them.
import { afterAll, beforeAll, expect } from "vitest";
import { systemClock } from "../../src/connection/clock.ts";
import { startCommandHost, type CommandHost } from "./commandHost.ts";
import { configFor, startTestCore, until, type TestCore, type TestCoreOptions } from "./core.ts";
import { startImDevServer, type ImDevServer } from "./devserver.ts";
import { memoryFiles } from "./files.ts";

/** Starts encrypted cores on the server; `close` ends every one started. */
export function encryptedCores(server: () => ImDevServer) {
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

/** A devserver for the test file and the encrypted cores started on it, all closed after its tests. */
export function encryptedFleet() {
  let server: ImDevServer | undefined;
  const running = () => {
    if (!server) throw new Error("the devserver is not running");
    return server;
  };
  const cores = encryptedCores(running);
  beforeAll(async () => {
    server = await startImDevServer();
  });
  afterAll(async () => {
    await cores.close();
    await server?.close();
  });
  return { ...cores, server: running };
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

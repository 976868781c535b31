// Two whole cores with encryption on, each with a real engine, talking through the devserver: what
// travels is an envelope, what each side stores and shows is the clear text.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import { startCommandHost, type CommandHost } from "./helpers/commandHost.ts";
import { configFor, startTestCore, until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { memoryFiles } from "./helpers/files.ts";

let server: ImDevServer;
const hosts: CommandHost[] = [];
const cores: TestCore[] = [];
beforeAll(async () => (server = await startImDevServer()));
afterAll(async () => {
  await Promise.all(cores.map((core) => core.close()));
  await Promise.all(hosts.map((host) => host.close()));
  await server.close();
});

async function encryptedCore(userID: string) {
  const test = await startTestCore({ clock: systemClock });
  const host = await startCommandHost();
  hosts.push(host);
  cores.push(test);
  await host.install(test.global);
  test.global.fs = memoryFiles();
  await test.call("initSDK", JSON.stringify({ ...JSON.parse(configFor(server)), e2eeEnabled: true }));
  await test.call("login", userID, await server.token(userID, 5));
  await until(() => expect(test.core.deps.encryption?.active?.registered).toBe(true));
  return test;
}

const history = async (test: TestCore, conversationID: string) =>
  JSON.parse(
    await test.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 20 })),
  ).messageList as Array<{ clientMsgID: string; textElem?: { content: string } }>;

describe("encrypted exchange between two cores", () => {
  it("seals a text under the key group, opens it on the other side, and shows the sender its own copy", async () => {
    const ada = await encryptedCore("x2001");
    const ben = await encryptedCore("x2002");
    const conversationID = "si_x2001_x2002";
    const [created] = await ada.call<string[]>("createTextMessage", "under the key group");
    const sent = JSON.parse(await ada.call<string>("sendMessage", created, "x2002", "", "", false));
    expect(sent.status).toBe(2);

    await until(async () =>
      expect((await history(ben, conversationID)).map((msg) => msg.textElem?.content)).toEqual([
        "under the key group",
      ]),
    );
    // Ada sealed it (its clear copy is in her sent cache) and Ben's engine opened it.
    const sealer = ada.core.deps.encryption?.active;
    expect(sealer?.sent.lookup(conversationID, sent.clientMsgID, 101)).toBeDefined();
    expect(await server.control("e2ee/group", { conversationID })).toMatchObject({
      exists: true,
      generation: 1,
    });
    expect(hosts[1]?.commands.some((command) => command.cmd === "e2ee_process_batch")).toBe(true);
    expect((await history(ada, conversationID)).map((msg) => msg.textElem?.content)).toEqual([
      "under the key group",
    ]);
  });
});

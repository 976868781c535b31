// The encryption exports and the notice hook of a whole core, on a fake clock, against the devserver
// with a real engine behind the page's bridge functions.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { startCommandHost, type CommandHost } from "./helpers/commandHost.ts";
import { answerOf, configFor, eventsNamed, startTestCore, until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { memoryFiles } from "./helpers/files.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
afterAll(() => server.close());

describe("before sign-in", () => {
  let test: TestCore;
  const clock = new FakeClock();
  beforeAll(async () => (test = await startTestCore({ clock })));
  afterAll(() => test.close());

  it.each([
    ["e2eeBackupExists", [], '{"error":"sdk not logged in"}'],
    ["e2eeConversationEncrypted", ["si_a_b"], "0"],
    ["e2eeRevokeDevice", ["d1"], "e2ee session not active"],
    ["e2eeListDevices", [], ""],
    ["e2eeExportHistory", ["/x"], "sdk not logged in"],
    ["e2eeSendTransfer", ["s1", "AA=="], "sdk not logged in"],
    ["e2eeBackupCreate", [], '{"error":"sdk not logged in"}'],
    ["e2eeBackupRestore", ["key"], '{"error":"sdk not logged in"}'],
    ["e2eeMessageStatus", ["si_a_b", "m1"], ""],
    ["e2eeRetryConversation", ["si_a_b"], ""],
  ])("%s answers %j without rejecting", async (name, args, answer) => {
    await expect(test.call(name, ...args)).resolves.toEqual([answer]);
  });

  it("e2eeDeviceID answers an empty text after 20 seconds", async () => {
    const answer = answerOf(test.call("e2eeDeviceID"));
    await clock.advance(19_999);
    expect(answer.done).toBe(false);
    await clock.advance(1);
    expect(answer).toEqual({ done: true, value: [""] });
  });
});

describe("signed in with an engine", () => {
  let test: TestCore;
  let host: CommandHost;
  const clock = new FakeClock();
  beforeAll(async () => {
    test = await startTestCore({ clock });
    host = await startCommandHost();
    await host.install(test.global);
    test.global.fs = memoryFiles();
    await test.call("initSDK", configFor(server));
    await test.call("login", "notice1", await server.token("notice1", 5));
  });
  afterAll(async () => {
    await test.close();
    await host.close();
  });

  it("e2eeDeviceID answers at the first poll after the device registered", async () => {
    const answer = answerOf(test.call("e2eeDeviceID"));
    const encryption = test.core.deps.encryption;
    await until(() => expect(encryption?.active?.registered).toBe(true));
    expect(answer.done).toBe(false);
    await clock.advance(250);
    expect(answer).toEqual({ done: true, value: [encryption?.active?.deviceID] });
    const listed = JSON.parse(((await test.call("e2eeListDevices")) as string[])[0] ?? "");
    expect(Object.keys(listed)).toEqual(["devices", "thisDeviceID"]);
    expect(listed.devices).toEqual([
      { deviceID: encryption?.active?.deviceID, registeredAt: expect.any(Number) },
    ]);
  });

  it("e2eeMessageStatus reads the stored row: open, with nothing held; empty for a row not stored", async () => {
    const [made] = (await test.call("createTextMessage", "hello")) as string[];
    const stored = await test.call<string>("insertSingleMessageToLocalStorage", made, "peer1", "notice1");
    const clientMsgID = JSON.parse(stored).clientMsgID as string;
    await expect(test.call("e2eeMessageStatus", "si_notice1_peer1", clientMsgID)).resolves.toEqual([
      '{"state":"open","heldGeneration":0,"heldStep":0}',
    ]);
    await expect(test.call("e2eeMessageStatus", "si_notice1_peer1", "none")).resolves.toEqual([""]);
    await expect(test.call("e2eeRetryConversation", "si_notice1_peer1")).resolves.toEqual([""]);
  });

  it("'e2ee.' notices go to the manager and never to the page; other business notices do", async () => {
    const manager = test.core.deps.encryption?.active;
    if (!manager) throw new Error("no manager");
    const handle = vi.spyOn(manager, "HandleNotice");
    const group = JSON.stringify({ conversationID: "si_notice1_x", generation: 1, step: 2 });
    await server.control("e2ee/notice", { userIDs: ["notice1"], key: "e2ee.group", data: group });
    await server.control("e2ee/notice", { userIDs: ["notice1"], key: "e2ee.unknown" });
    await server.control("e2ee/notice", { userIDs: ["notice1"], key: "shop.order", data: "7" });
    await until(() => expect(eventsNamed(test, "OnRecvCustomBusinessMessage")).toHaveLength(1));
    expect(JSON.parse(eventsNamed(test, "OnRecvCustomBusinessMessage")[0]?.data ?? "")).toEqual({
      key: "shop.order",
      data: "7",
    });
    expect(handle.mock.calls.map(([, key, data]) => [key, data])).toEqual([
      ["e2ee.group", group],
      ["e2ee.unknown", ""],
    ]);
  });

  it("sign-out withdraws the manager and closes the engine", async () => {
    const encryption = test.core.deps.encryption;
    expect(encryption?.active).toBeDefined();
    expect(host.commands.some((command) => command.cmd === "e2ee_free")).toBe(false);
    await test.call("logout");
    await until(() => expect(host.commands.some((command) => command.cmd === "e2ee_free")).toBe(true));
    expect(encryption?.active).toBeUndefined();
  });
});

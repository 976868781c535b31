// A connection that stops carrying anything, told to nobody (a NAT or proxy that lost its state, a
// laptop waking on another network): the core notices, reconnects, and the sync brings what it missed.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { StatusConnected } from "../src/connection/longConn.ts";
import { eventsNamed, loggedInCore, until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";

let server: ImDevServer;
let test: TestCore | undefined;
beforeEach(async () => (server = await startImDevServer()));
afterEach(async () => {
  await test?.close();
  test = undefined;
  await server.close();
});

describe("a connection gone silent", () => {
  it("is dropped and opened again, and a message sent meanwhile is stored within 45 s of the silence", async () => {
    const clock = new FakeClock();
    const core = await loggedInCore(server, "1001", { clock });
    test = core;
    await until(() => expect(eventsNamed(core, "OnSyncServerFinish")).toHaveLength(1));
    await server.control("silence", { userID: "1001" });
    const silentSince = clock.now();
    await server.control("push", {
      msg: {
        sendID: "1002",
        recvID: "1001",
        clientMsgID: "missed",
        contentType: 101,
        content: '{"content":"hi"}',
      },
    });
    // Nothing arrives for a heartbeat period; the question asked then goes unanswered for the limit.
    await clock.advance(24_000);
    // Written: its own limit and its answer wait run.
    await until(() =>
      expect(clock.pendingDelays().filter((delay) => delay === 10_000).length).toBeGreaterThanOrEqual(2),
    );
    await clock.advance(10_000);
    await until(() => expect(eventsNamed(core, "OnConnectSuccess")).toHaveLength(2));
    const stored = async () =>
      JSON.parse(
        await core.call<string>(
          "findMessageList",
          JSON.stringify([{ conversationID: "si_1001_1002", clientMsgIDList: ["missed"] }]),
        ),
      ).findResultItems.flatMap((item: { messageList: unknown[] }) => item.messageList);
    await until(async () => expect(await stored()).toHaveLength(1));
    expect(clock.now() - silentSince).toBeLessThanOrEqual(45_000);
    expect(core.core.session?.conn.GetConnectionStatus()).toBe(StatusConnected);
  });
});

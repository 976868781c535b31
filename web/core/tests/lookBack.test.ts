import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { ContentType } from "../src/records/index.ts";
import { UNREAD_TAIL_MAX } from "../src/sdk/syncer.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { eventsNamed, loggedInCore, until, type TestCore } from "./helpers/core.ts";

const CHAT = "si_1001_1002";
let server: ImDevServer;
const open: TestCore[] = [];
beforeEach(async () => (server = await startImDevServer()));
afterEach(async () => {
  for (const core of open.splice(0)) await core.close();
  await server.close();
});

/** A message of Ada's to Ben stored on the server as if she had sent it. */
const fromAda = (clientMsgID: string, contentType: number, content: string) =>
  server.control("push", {
    msg: { sendID: "1001", recvID: "1002", clientMsgID, sessionType: 1, msgFrom: 100, contentType, content },
  });

interface Page {
  messageList: Array<{ clientMsgID: string; seq: number }>;
  isEnd: boolean;
}

const shown = (page: Page) => page.messageList.map((msg) => msg.clientMsgID);

describe("a page of history with nothing to show", () => {
  it("is not the end while seqs below it are not stored", async () => {
    const ben = await loggedInCore(server, "1002", { clock: new FakeClock() });
    open.push(ben);
    await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
    await ben.call("logout");
    // Three texts, then more typing notices than a page spans (each takes a seq and is stored hidden),
    // then one text.
    for (const id of ["old1", "old2", "old3"])
      await fromAda(id, ContentType.Text, JSON.stringify({ content: id }));
    for (let n = 0; n < UNREAD_TAIL_MAX + 5; n++)
      await fromAda(`typing${n}`, ContentType.Typing, JSON.stringify({ msgTips: "yes" }));
    await fromAda("new", ContentType.Text, JSON.stringify({ content: "new" }));
    ben.events.length = 0;
    await ben.call("login", "1002", await server.token("1002", 5));
    await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
    const look = async (startClientMsgID: string) =>
      JSON.parse(
        await ben.call<string>(
          "getAdvancedHistoryMessageList",
          JSON.stringify({ conversationID: CHAT, count: 20, startClientMsgID }),
        ),
      ) as Page;

    const newest = await look("");
    expect([shown(newest), newest.isEnd]).toEqual([["new"], false]);
    // The seqs just below hold typing notices only; the texts below them are still on the server.
    const before = await look("new");
    expect([shown(before), before.isEnd]).toEqual([[], false]);
  });
});

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { ContentType } from "../src/records/index.ts";
import { HISTORY_PULLS_PER_PAGE } from "../src/sdk/messaging.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { eventsNamed, loggedInCore, until, type TestCore } from "./helpers/core.ts";

const CHAT = "si_1001_1002";
const PAGE = 20;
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

describe("looking back past seqs that show nothing", () => {
  const texts = ["old1", "old2", "old3"];
  it.each<[string, number, Array<[string[], boolean]>]>([
    ["more typing notices than a page spans: one look brings the texts below them", 25, [[texts, true]]],
    [
      "more than one look pulls: a look that brings nothing is not the end, and the next brings the texts",
      (HISTORY_PULLS_PER_PAGE + 1) * PAGE + 5,
      [
        [[], false],
        [texts, true],
      ],
    ],
  ])("%s", async (_name, typing, looks) => {
    const ben = await loggedInCore(server, "1002", { clock: new FakeClock() });
    open.push(ben);
    await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
    await ben.call("logout");
    // Three texts, then typing notices (each takes a seq and is stored hidden), then one text.
    for (const id of texts) await fromAda(id, ContentType.Text, JSON.stringify({ content: id }));
    for (let n = 0; n < typing; n++)
      await fromAda(`typing${n}`, ContentType.Typing, JSON.stringify({ msgTips: "yes" }));
    await fromAda("new", ContentType.Text, JSON.stringify({ content: "new" }));
    ben.events.length = 0;
    await ben.call("login", "1002", await server.token("1002", 5));
    await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));

    const seen: Array<[string[], boolean]> = [];
    for (let n = 0; n < looks.length; n++) {
      const page = JSON.parse(
        await ben.call<string>(
          "getAdvancedHistoryMessageList",
          JSON.stringify({ conversationID: CHAT, count: PAGE, startClientMsgID: "new" }),
        ),
      ) as Page;
      seen.push([shown(page), page.isEnd]);
    }
    expect(seen).toEqual(looks);
  });
});

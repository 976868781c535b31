import { describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { ContentType } from "../src/records/index.ts";
import { HISTORY_PULLS_PER_PAGE } from "../src/sdk/messaging.ts";
import { UNREAD_TAIL_MAX } from "../src/sdk/syncer.ts";
import { pushMessage, restAs, serverForEachTest, type ImDevServer } from "./helpers/devserver.ts";
import { eventsNamed, loggedInCore, storedMessage, until, type TestCore } from "./helpers/core.ts";

const CHAT = "si_1001_1002";
const PAGE = 20;
let server: ImDevServer;
const open: TestCore[] = [];
serverForEachTest(open, (started) => (server = started));

// A second apart, in the past: a thread's order is the order of send times.
let sentAt = 0;
/** A message of Ada's to Ben (a text, or a typing notice) stored on the server as if she had sent it. */
const fromAda = (entry: { id: string; typing: boolean }) =>
  pushMessage(server, {
    sendID: "1001",
    recvID: "1002",
    clientMsgID: entry.id,
    sendTime: (sentAt += 1_000),
    ...(entry.typing ? { contentType: ContentType.Typing, content: JSON.stringify({ msgTips: "yes" }) } : {}),
  });

interface Page {
  messageList: Array<{ clientMsgID: string; seq: number }>;
  isEnd: boolean;
}

const shown = (page: Page) => page.messageList.map((msg) => msg.clientMsgID);
const texts = (prefix: string, count: number) => Array.from({ length: count }, (_, n) => `${prefix}${n}`);
const typing = (count: number) => texts("typing", count).map((id) => ({ id, typing: true }));
const text = (id: string) => ({ id, typing: false });

// A chat as the server holds it: `before` reached Ben while he was signed in, `away` came while he was
// not (typing notices take a seq each and are stored hidden). Looking back page by page from the newest
// must show every text once, in order, and end only at the first.
describe("looking back through seqs that show nothing", () => {
  it.each<[string, string[], Array<{ id: string; typing: boolean }>, number]>([
    [
      "typing notices over more than a page span",
      [],
      [...["old1", "old2", "old3"].map(text), ...typing(25), text("new")],
      0,
    ],
    [
      "more typing notices than two looks pull: a look that brings nothing is not the end",
      [],
      [
        ...["old1", "old2", "old3"].map(text),
        ...typing((2 * HISTORY_PULLS_PER_PAGE + 1) * PAGE + 5),
        text("new"),
      ],
      1,
    ],
    [
      "typing notices just below the newest page, over messages not fetched, over messages stored before",
      texts("before", 10),
      [...texts("away", 30).map(text), ...typing(5), ...texts("last", 15).map(text), text("new")],
      0,
    ],
  ])("%s", async (_name, before, away, emptyLooks) => {
    sentAt = Date.now() - 3_600_000;
    const ben = await loggedInCore(server, "1002", { clock: new FakeClock() });
    open.push(ben);
    await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
    for (const id of before) await fromAda(text(id));
    const lastBefore = before.at(-1);
    if (lastBefore) await until(async () => expect(await storedMessage(ben, CHAT, lastBefore)).toBeDefined());
    await ben.call("logout");
    for (const entry of away) await fromAda(entry);
    ben.events.length = 0;
    await ben.call("login", "1002", await server.token("1002", 5));
    await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));

    const pages: Page[] = [];
    let start = "";
    // Bounded: a page that never ends fails here instead of looping on.
    while (pages.length < 20 && pages.at(-1)?.isEnd !== true) {
      const page = JSON.parse(
        await ben.call<string>(
          "getAdvancedHistoryMessageList",
          JSON.stringify({ conversationID: CHAT, count: PAGE, startClientMsgID: start }),
        ),
      ) as Page;
      pages.push(page);
      start = shown(page)[0] ?? start;
    }
    const all = [...before, ...away.filter((entry) => !entry.typing).map((entry) => entry.id)];
    expect([...pages].reverse().flatMap(shown)).toEqual(all);
    expect(pages.map((page) => page.isEnd)).toEqual(pages.map((_, n) => n === pages.length - 1));
    expect(pages.filter((page) => page.messageList.length === 0)).toHaveLength(emptyLooks);
  });
});

/** A REST call of Ben's phone (1002 on another platform) about the chat with Ada. */
const fromPhone = (path: string, body: Record<string, unknown>) =>
  restAs(server, "1002", 2, path, { conversationID: CHAT, ...body });

const seqs = (first: number, last: number) => Array.from({ length: last - first + 1 }, (_, n) => first + n);

// Ada's texts "a1"… at seqs 1…: `stored` reached Ben while he was signed in, the rest came while he was
// not; Ben's phone deleted `deleted` for him and read `read` meanwhile. Ben signs in again and asks for
// the newest page of `count`.
async function newestPage(stored: number, sent: number, deleted: number[], read: number, count: number) {
  sentAt = Date.now() - 3_600_000;
  const ben = await loggedInCore(server, "1002", { clock: new FakeClock() });
  open.push(ben);
  await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
  for (let n = 1; n <= stored; n++) await fromAda(text(`a${n}`));
  if (stored > 0) await until(async () => expect(await storedMessage(ben, CHAT, `a${stored}`)).toBeDefined());
  await ben.call("logout");
  for (let n = stored + 1; n <= sent; n++) await fromAda(text(`a${n}`));
  await fromPhone("/msg/delete_msgs", { seqs: deleted });
  if (read > 0) await fromPhone("/msg/mark_conversation_as_read", { hasReadSeq: read });
  ben.events.length = 0;
  await ben.call("login", "1002", await server.token("1002", 5));
  await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
  await until(async () => expect(await storedMessage(ben, CHAT, `a${sent}`)).toBeDefined());
  const pulls: Array<[number, number]> = [];
  const session = ben.core.session!;
  const pullHistory = session.pullHistory;
  session.pullHistory = (ctx, conversationID, range) => {
    pulls.push(range);
    return pullHistory(ctx, conversationID, range);
  };
  const page = JSON.parse(
    await ben.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID: CHAT, count })),
  ) as Page;
  return { shown: shown(page), pulls };
}

describe("the newest page", () => {
  it("when full, still walks down to its oldest row past a span the server has nothing for, leaving out no message between its rows", async () => {
    // Stored: a1…a5 and the newest, a20 (read on the phone, so the sync fetched only it); a16…a19
    // deleted: the first span brings nothing, the next one a11…a15.
    const { shown: page } = await newestPage(5, 20, seqs(16, 19), 20, 5);
    expect(page).toEqual(["a12", "a13", "a14", "a15", "a20"]);
  });

  it("when not full, stops pulling once a pull brings nothing", async () => {
    // Only a57…a60 are left for Ben: the first pull, of seq 56, brings nothing, and nothing is stored
    // below it to walk down to.
    const sent = 60;
    const { shown: page, pulls } = await newestPage(0, sent, seqs(1, 56), 0, 5);
    expect(sent - 56).toBeLessThanOrEqual(UNREAD_TAIL_MAX);
    expect(page).toEqual(["a57", "a58", "a59", "a60"]);
    expect(pulls).toEqual([[56, 56]]);
  });
});

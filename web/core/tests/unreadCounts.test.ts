// Unread counts as the user sees them: each conversation's count, the total and what the core announced
// of both, after every step of reading, paging back, deleting, recalling and clearing, and after the next
// login; and counts an older version stored wrong, put right as the account opens.
import { describe, expect, it } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import { UNREAD_TAIL_MAX } from "../src/sdk/syncer.ts";
import { pushMessage, restAs, serverForEachTest, type ImDevServer } from "./helpers/devserver.ts";
import { eventsNamed, loggedInCore, storedMessage, until, type TestCore } from "./helpers/core.ts";

const ADA = "si_1001_1002";
const CY = "si_1002_1003";
/** Messages Ada sent while Ben was away: his sync fetches the newest UNREAD_TAIL_MAX, the rest only the server holds. */
const AWAY = 30;

let server: ImDevServer;
const open: TestCore[] = [];
serverForEachTest(open, (started) => (server = started));

let sentAt = 0;
/** A text stored on the server as if its sender had sent it, pushed to whoever is online. */
const push = (sendID: string, recvID: string, clientMsgID: string) =>
  pushMessage(server, { sendID, recvID, clientMsgID, sendTime: (sentAt += 1_000) });

const synced = (core: TestCore) =>
  until(() => expect(eventsNamed(core, "OnSyncServerFinish").length).toBeGreaterThan(0));

async function signIn(core: TestCore, userID: string) {
  core.events.length = 0;
  await core.call("login", userID, await server.token(userID, 5));
  await synced(core);
}

/** Waits until the batch storing a message at Ben's has been written and announced. */
async function settled(ben: TestCore, arrived: () => Promise<unknown>) {
  await until(async () => expect(await arrived()).toBeTruthy());
  await ben.core.session!.store.exclusive(async () => undefined);
}

/** Ada (1001) wrote Ben (1002) `AWAY` texts "a1"… while he was signed out; he is signed in again. */
async function awayChat(): Promise<{ ada: TestCore; ben: TestCore }> {
  sentAt = Date.now() - 3_600_000;
  const ada = await loggedInCore(server, "1001", { clock: systemClock });
  const ben = await loggedInCore(server, "1002", { clock: systemClock });
  open.push(ada, ben);
  await synced(ada);
  await synced(ben);
  await ben.call("logout");
  for (let n = 1; n <= AWAY; n++) await push("1001", "1002", `a${n}`);
  await until(async () => expect(await storedMessage(ada, ADA, `a${AWAY}`)).toBeDefined());
  await signIn(ben, "1002");
  await settled(ben, () => storedMessage(ben, ADA, `a${AWAY}`));
  return { ada, ben };
}

interface Counts {
  ada: number;
  cy: number;
}

/** The counts as stored (the rows and the total) and as the page heard of them since the sign-in. */
async function counts(ben: TestCore) {
  const list = JSON.parse(await ben.call<string>("getConversationListSplit", 0, 100)) as Array<{
    conversationID: string;
    unreadCount: number;
  }>;
  const row = (id: string) => list.find((entry) => entry.conversationID === id)?.unreadCount ?? 0;
  const heard = new Map<string, number>();
  for (const event of ben.events)
    if (event.event === "OnConversationChanged" || event.event === "OnNewConversation")
      for (const entry of JSON.parse(event.data ?? "[]") as Array<{
        conversationID: string;
        unreadCount: number;
      }>)
        heard.set(entry.conversationID, entry.unreadCount);
  const total = await ben.call<number>("getTotalUnreadMsgCount");
  const lastTotal = eventsNamed(ben, "OnTotalUnreadMessageCountChanged").at(-1)?.data;
  return {
    stored: { ada: row(ADA), cy: row(CY) },
    rows: list.map((entry) => entry.unreadCount),
    total,
    // What the page shows: the counts and total it last heard (or loaded, when it heard nothing since).
    heard: Object.fromEntries(
      [
        ["ada", ADA],
        ["cy", CY],
      ].map(([name, id]) => [
        name,
        list.some((entry) => entry.conversationID === id) ? (heard.get(id!) ?? row(id!)) : 0,
      ]),
    ),
    heardTotal: lastTotal === undefined ? total : Number(lastTotal),
  };
}

function expectCounts(seen: Awaited<ReturnType<typeof counts>>, expected: Counts, step: string) {
  const sum = expected.ada + expected.cy;
  expect({ step, ...seen }).toMatchObject({
    step,
    stored: expected,
    total: sum,
    heard: expected,
    heardTotal: sum,
  });
  expect(seen.rows.every((count) => count >= 0)).toBe(true);
  expect(seen.rows.reduce((a, b) => a + b, 0)).toBe(seen.total);
}

type Step =
  | ["read"]
  | ["back"]
  | ["cy"]
  | ["ada", string]
  | ["delete", string]
  | ["recall", string]
  | ["phone", number]
  | ["phone deletes", number]
  | ["clear"]
  | ["drop cy"]
  | ["again"]
  | ["pulled rows read", boolean];

/** Ben pages back from the newest message to the first, as scrolling up does. */
async function pageBack(ben: TestCore) {
  let start = "";
  for (let pages = 0; pages < 10; pages++) {
    const page = JSON.parse(
      await ben.call<string>(
        "getAdvancedHistoryMessageList",
        JSON.stringify({ conversationID: ADA, count: 20, startClientMsgID: start }),
      ),
    ) as { messageList: Array<{ clientMsgID: string }>; isEnd: boolean };
    if (page.isEnd) return;
    start = page.messageList[0]?.clientMsgID ?? start;
  }
  throw new Error("the history never ended");
}

/** Ben's phone (1002 on another platform) reads the chat with Ada up to `seq`. */
const readOnPhone = (seq: number) =>
  restAs(server, "1002", 2, "/msg/mark_conversation_as_read", { conversationID: ADA, hasReadSeq: seq });

async function run(ada: TestCore, ben: TestCore, step: Step, expected: Counts) {
  const stored = (id: string) => storedMessage(ben, ADA, id);
  switch (step[0]) {
    case "read":
      await ben.call("markConversationMessageAsRead", ADA);
      break;
    case "back":
      await pageBack(ben);
      break;
    case "cy":
      await push("1003", "1002", `c${sentAt}`);
      await settled(ben, async () =>
        (await ben.call<string>("getConversationListSplit", 0, 100)).includes(CY),
      );
      break;
    case "ada":
      await push("1001", "1002", step[1]);
      await settled(ben, () => stored(step[1]));
      break;
    case "delete":
      await ben.call("deleteMessageFromLocalStorage", ADA, step[1]);
      break;
    case "recall":
      await until(async () => expect((await storedMessage(ada, ADA, step[1]))?.seq).toBeGreaterThan(0));
      await ada.call("revokeMessage", ADA, step[1]);
      await settled(ben, async () => (await stored(step[1]))?.contentType === 2101);
      break;
    case "phone":
      await readOnPhone(step[1]);
      // The read notice comes to this device on its own stream: its arrival shows only in the counts.
      await until(async () => expect((await counts(ben)).stored).toEqual(expected));
      break;
    case "phone deletes":
      await restAs(server, "1002", 2, "/msg/delete_msgs", { conversationID: ADA, seqs: [step[1]] });
      await until(async () => expect((await counts(ben)).stored).toEqual(expected));
      break;
    case "clear":
      await ben.call("clearConversationAndDeleteAllMsg", ADA);
      break;
    case "drop cy":
      await ben.call("deleteConversationAndDeleteAllMsg", CY);
      break;
    case "again":
      await ben.call("logout");
      await signIn(ben, "1002");
      break;
    case "pulled rows read": {
      // The rows the page pulled from the server are stored read exactly where the user read them.
      const pulled = [];
      for (let n = 1; n <= AWAY - UNREAD_TAIL_MAX; n++) pulled.push((await stored(`a${n}`))?.isRead);
      expect(pulled).toEqual(pulled.map(() => step[1]));
      break;
    }
  }
}

describe("unread counts follow the rows", () => {
  // Each case starts with Ada's `AWAY` texts at Ben's: the newest UNREAD_TAIL_MAX stored, all counted.
  it.each<[string, Array<[Step, Counts]>]>([
    [
      "a page pulled below the read position counts nothing, nor does deleting one of its rows",
      [
        [["read"], { ada: 0, cy: 0 }],
        [["back"], { ada: 0, cy: 0 }],
        [["pulled rows read", true], { ada: 0, cy: 0 }],
        [["cy"], { ada: 0, cy: 1 }],
        [["delete", "a3"], { ada: 0, cy: 1 }],
        [["ada", "a31"], { ada: 1, cy: 1 }],
        [["again"], { ada: 1, cy: 1 }],
      ],
    ],
    [
      "a page pulled above the read position keeps its rows counted; deleting (here or on the phone) or recalling one takes it away",
      [
        [["back"], { ada: AWAY, cy: 0 }],
        [["pulled rows read", false], { ada: AWAY, cy: 0 }],
        [["delete", "a3"], { ada: AWAY - 1, cy: 0 }],
        [["recall", "a5"], { ada: AWAY - 2, cy: 0 }],
        [["delete", `a${AWAY}`], { ada: AWAY - 3, cy: 0 }],
        [["phone deletes", AWAY - 1], { ada: AWAY - 4, cy: 0 }],
        [["again"], { ada: AWAY - 4, cy: 0 }],
      ],
    ],
    [
      "deleting and recalling read rows, old and new, takes nothing from a newer unread one",
      [
        [["read"], { ada: 0, cy: 0 }],
        [["back"], { ada: 0, cy: 0 }],
        [["ada", "a31"], { ada: 1, cy: 0 }],
        [["recall", "a4"], { ada: 1, cy: 0 }],
        [["delete", "a2"], { ada: 1, cy: 0 }],
        [["recall", `a${AWAY}`], { ada: 1, cy: 0 }],
        [["delete", `a${AWAY - 1}`], { ada: 1, cy: 0 }],
        [["recall", "a31"], { ada: 0, cy: 0 }],
        [["again"], { ada: 0, cy: 0 }],
      ],
    ],
    [
      "a recall of a message never fetched takes it away; read, its page stays read",
      [
        [["recall", "a3"], { ada: AWAY - 1, cy: 0 }],
        [["read"], { ada: 0, cy: 0 }],
        [["back"], { ada: 0, cy: 0 }],
        [["again"], { ada: 0, cy: 0 }],
      ],
    ],
    [
      "read on the phone part way: the page below counts nothing, the rows above still count",
      [
        [["phone", 25], { ada: AWAY - 25, cy: 0 }],
        [["back"], { ada: AWAY - 25, cy: 0 }],
        [["pulled rows read", true], { ada: AWAY - 25, cy: 0 }],
        [["delete", "a3"], { ada: AWAY - 25, cy: 0 }],
        [["delete", "a28"], { ada: AWAY - 26, cy: 0 }],
        [["again"], { ada: AWAY - 26, cy: 0 }],
      ],
    ],
    [
      "a cleared chat counts nothing until its next message; a deleted one leaves the total",
      [
        [["back"], { ada: AWAY, cy: 0 }],
        [["cy"], { ada: AWAY, cy: 1 }],
        [["clear"], { ada: 0, cy: 1 }],
        [["ada", "a31"], { ada: 1, cy: 1 }],
        [["drop cy"], { ada: 1, cy: 0 }],
        [["again"], { ada: 1, cy: 0 }],
      ],
    ],
  ])("%s", async (_name, steps) => {
    const { ada, ben } = await awayChat();
    expectCounts(await counts(ben), { ada: AWAY, cy: 0 }, "signed in");
    expect(await storedMessage(ben, ADA, `a${AWAY - UNREAD_TAIL_MAX}`)).toBeUndefined();
    for (const [step, expected] of steps) {
      await run(ada, ben, step, expected);
      expectCounts(await counts(ben), expected, step.join(" "));
    }
  });
});

describe("a count stored wrong by an older version", () => {
  // The state an older version left: rows a page pulled below the read position stored unread, no read
  // position kept, and the count the arithmetic left. Put right as the account opens.
  it.each<[string, Step[], (ben: TestCore) => Promise<void>, number]>([
    [
      "below 0 after a delete of a row pulled below the read position",
      [["read"], ["back"], ["delete", "a3"]],
      async (ben) => {
        await unreadRows(ben, 1, AWAY - UNREAD_TAIL_MAX);
        await forget(ben, -1);
      },
      0,
    ],
    [
      "0 after a delete like that and a message since",
      [["read"], ["back"], ["delete", "a3"], ["ada", "a31"]],
      async (ben) => {
        await unreadRows(ben, 1, AWAY - UNREAD_TAIL_MAX);
        await forget(ben, 0);
      },
      1,
    ],
    ["kept: never read, the newest stored and all counted", [], (ben) => forget(ben, AWAY), AWAY],
    ["kept: cleared, nothing stored", [["back"], ["clear"]], (ben) => forget(ben, 0), 0],
  ])("is put right at the next login: %s", async (_name, steps, older, expected) => {
    const { ada, ben } = await awayChat();
    for (const step of steps) await run(ada, ben, step, { ada: 0, cy: 0 });
    await older(ben);
    await ben.call("logout");
    await ben.call("login", "1002", await server.token("1002", 5));
    const list = JSON.parse(await ben.call<string>("getConversationListSplit", 0, 100)) as Array<{
      conversationID: string;
      unreadCount: number;
    }>;
    expect(list.find((entry) => entry.conversationID === ADA)?.unreadCount).toBe(expected);
    expect(await ben.call("getTotalUnreadMsgCount")).toBe(expected);
  });

  /** Rows `first`..`last` of the chat with Ada stored unread, as an older version stored a page of history. */
  async function unreadRows(ben: TestCore, first: number, last: number) {
    const steps = [];
    for (let n = first; n <= last; n++) steps.push(["updateColumnsMessage", ADA, `a${n}`, { isRead: false }]);
    expect(JSON.parse(String(await ben.database("runInTransaction", steps))).errCode).toBe(0);
  }

  /** The chat with Ada holding `count` and no read position, as an older version kept it. */
  async function forget(ben: TestCore, count: number) {
    const fields = JSON.stringify({ unreadCount: count, hasReadSeq: null });
    expect(JSON.parse(String(await ben.database("updateConversation", ADA, fields))).errCode).toBe(0);
  }
});

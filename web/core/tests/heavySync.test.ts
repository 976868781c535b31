// Backlogs whose pulls answer more than the connection reads at once: the sync pulls less, stores
// what can never fit as a placeholder row, and the connection settles.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import { StatusConnected } from "../src/connection/longConn.ts";
import { TOO_LARGE_PLACEHOLDER, UNREAD_TAIL_MAX } from "../src/sdk/syncer.ts";
import { eventsNamed, loggedInCore, randomText, until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { encryptedCores } from "./helpers/encryptedCore.ts";

let server: ImDevServer;
let test: TestCore | undefined;
const { encryptedCore, close } = encryptedCores(() => server);
beforeEach(async () => (server = await startImDevServer()));
afterEach(async () => {
  await test?.close();
  test = undefined;
  await close();
  await server.close();
});

const textContent = (text: string) => JSON.stringify({ content: text });

/**
 * A text from `sendID` to 1001 stored on the server as if its sender had sent it (no size check), at
 * the server's time or at `sendTime`.
 */
async function seed(sendID: string, clientMsgID: string, content: string, sendTime = 0) {
  await server.control("push", {
    msg: {
      sendID,
      recvID: "1001",
      clientMsgID,
      sessionType: 1,
      msgFrom: 100,
      contentType: 101,
      content,
      sendTime,
    },
  });
}

// Megabytes through the devserver and the database worker on a machine shared with other suites.
const HEAVY_LIMIT_MS = 120_000;

const conversationOf = (sendID: string) => `si_1001_${sendID}`;

type Row = { seq: number; sendID: string; clientMsgID: string; textElem?: { content: string } };

/** The stored rows of messages (one request), by client message id. */
async function rows(core: TestCore, wanted: Array<[conversationID: string, clientMsgID: string]>) {
  const found = JSON.parse(
    await core.call<string>(
      "findMessageList",
      JSON.stringify(
        wanted.map(([conversationID, clientMsgID]) => ({ conversationID, clientMsgIDList: [clientMsgID] })),
      ),
    ),
  ) as { findResultItems: Array<{ messageList: Row[] }> };
  return new Map(
    found.findResultItems.flatMap((item) => item.messageList).map((msg) => [msg.clientMsgID, msg]),
  );
}

/** The stored row of a message, or undefined. */
const row = async (core: TestCore, conversationID: string, clientMsgID: string) =>
  (await rows(core, [[conversationID, clientMsgID]])).get(clientMsgID);

const connects = (core: TestCore) => eventsNamed(core, "OnConnectSuccess").length;

/** Waits until `done` holds, failing as soon as the core connected more than `bound` times. */
async function withinReconnects(core: TestCore, bound: number, done: () => Promise<boolean>) {
  for (;;) {
    if (await done()) return;
    if (connects(core) > bound) throw new Error(`${connects(core)} connections, more than ${bound}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

interface Expected {
  sendID: string;
  clientMsgID: string;
  text: string;
}

// The bound on connections: one suffices for either (one answer of 2 MB is within the answer limit,
// and an answer over it is dropped while the connection stays); the rest is slack for a busy machine,
// where a pull can run out of time and so drop the connection.
describe("a sync whose answers exceed the read limit", () => {
  const senders = Array.from({ length: 100 }, (_, index) => String(3000 + index));
  it.each<[string, () => Promise<Expected[]>, number]>([
    [
      "100 texts of 20 KB from 100 senders (one pull answers 2 MB)",
      async () => {
        const expected = senders.map((sendID) => ({
          sendID,
          clientMsgID: `big-${sendID}`,
          text: randomText(20_000),
        }));
        await Promise.all(
          expected.map(({ sendID, clientMsgID, text }) => seed(sendID, clientMsgID, textContent(text))),
        );
        return expected;
      },
      3,
    ],
    [
      "a text of 10 MB (stored as a placeholder)",
      async () => {
        await seed("3000", "huge", textContent(randomText(10_000_000)));
        return [
          { sendID: "3000", clientMsgID: "too-large-1", text: JSON.parse(TOO_LARGE_PLACEHOLDER).content },
        ];
      },
      5,
    ],
  ])(
    "%s: every row arrives within a bound of reconnects, the connection settles, and a message after them opens",
    async (_name, backlog, bound) => {
      const core = await loggedInCore(server, "1001", {
        clock: systemClock,
        tuning: { connTiming: { reconnectPausesMs: [10, 20, 30, 50] } },
      });
      test = core;
      await until(() => expect(eventsNamed(core, "OnSyncServerFinish").length).toBeGreaterThan(0));
      await core.call("logout");
      const expected = await backlog();
      core.events.length = 0;
      await core.call("login", "1001", await server.token("1001", 5));

      const wanted = expected.map(({ sendID, clientMsgID }): [string, string] => [
        conversationOf(sendID),
        clientMsgID,
      ]);
      await withinReconnects(core, bound, async () => (await rows(core, wanted)).size === expected.length);
      const stored = await rows(core, wanted);
      for (const { sendID, clientMsgID, text } of expected)
        expect(stored.get(clientMsgID)).toMatchObject({ seq: 1, sendID, textElem: { content: text } });

      // Settled: connected, with a sync finished since the last connection.
      await until(() => {
        expect(core.core.session?.conn.GetConnectionStatus()).toBe(StatusConnected);
        const lastConnect = core.events.map((event) => event.event).lastIndexOf("OnConnectSuccess");
        const lastFinish = core.events.map((event) => event.event).lastIndexOf("OnSyncServerFinish");
        expect(lastFinish).toBeGreaterThan(lastConnect);
      });
      expect(connects(core)).toBeLessThanOrEqual(bound);
      // The message after the backlog arrives with the connections still within the bound: on a busy
      // machine a request may still run out of time here, which drops the connection (and a new one
      // syncs), so the count is held to the bound and not to the count of the moment.
      await seed("3000", "after", textContent("after the backlog"));
      await withinReconnects(
        core,
        bound,
        async () => (await row(core, conversationOf("3000"), "after")) !== undefined,
      );
      expect(await row(core, conversationOf("3000"), "after")).toMatchObject({
        seq: 2,
        textElem: { content: "after the backlog" },
      });
      expect(connects(core)).toBeLessThanOrEqual(bound);
    },
    HEAVY_LIMIT_MS,
  );

  it(
    "after a placeholder for a message of 10 MB, an encrypted message of the same sender opens",
    async () => {
      const ben = await encryptedCore("3002");
      const ada = await encryptedCore("3001");
      await ben.call("logout");
      await server.control("push", {
        msg: {
          sendID: "3001",
          recvID: "3002",
          clientMsgID: "huge",
          sessionType: 1,
          msgFrom: 100,
          contentType: 101,
          content: textContent(randomText(10_000_000)),
        },
      });
      ben.events.length = 0;
      await ben.call("login", "3002", await server.token("3002", 5));
      const conversationID = "si_3001_3002";
      await withinReconnects(
        ben,
        5,
        async () => (await row(ben, conversationID, "too-large-1")) !== undefined,
      );
      const [created] = await ada.call<string[]>("createTextMessage", "sealed after the placeholder");
      const sent = JSON.parse(await ada.call<string>("sendMessage", created, "3002", "", "", false));
      const settled = connects(ben);
      await withinReconnects(
        ben,
        settled,
        async () =>
          (await row(ben, conversationID, sent.clientMsgID))?.textElem?.content ===
          "sealed after the placeholder",
      );
      // It travelled sealed: the server holds an envelope, not the text.
      const stored = (await server.control("stored", { conversationID })).messages as Array<{
        clientMsgID: string;
        content: string;
      }>;
      expect(stored.find((msg) => msg.clientMsgID === sent.clientMsgID)?.content).not.toContain(
        "sealed after",
      );
      expect(await row(ben, conversationID, "too-large-1")).toMatchObject({
        seq: 1,
        textElem: { content: JSON.parse(TOO_LARGE_PLACEHOLDER).content },
      });
    },
    HEAVY_LIMIT_MS,
  );

  it(
    "a page of history spanning a message of 10 MB shows every other message and the placeholder, and keeps the connection",
    async () => {
      const core = await loggedInCore(server, "1001", { clock: systemClock });
      test = core;
      await until(() => expect(eventsNamed(core, "OnSyncServerFinish").length).toBeGreaterThan(0));
      await core.call("logout");
      // A second apart, in the past: the page's order is the order of send times.
      let sent = Date.now() - 3_600_000;
      const sentAt = () => (sent += 1_000);
      for (const [clientMsgID, text] of [
        ["h1", "one"],
        ["h2", "two"],
        ["huge", randomText(10_000_000)],
        ["h4", "four"],
        ["h5", "five"],
        ["h6", "six"],
      ] as const)
        await seed("3000", clientMsgID, textContent(text), sentAt());
      // As many after them as the sync after connecting fetches of a conversation's unread.
      const later = Array.from({ length: UNREAD_TAIL_MAX }, (_, n) => `later${n}`);
      for (const clientMsgID of later) await seed("3000", clientMsgID, textContent(clientMsgID), sentAt());
      core.events.length = 0;
      await core.call("login", "1001", await server.token("1001", 5));
      const conversationID = conversationOf("3000");
      // The sync after connecting fetches the newest unread messages only; the page pulls the rest.
      await until(async () => expect(await row(core, conversationID, later[0]!)).toBeDefined());
      expect(await row(core, conversationID, "h6")).toBeUndefined();
      const settled = connects(core);
      const page = JSON.parse(
        await core.call<string>(
          "getAdvancedHistoryMessageList",
          JSON.stringify({ conversationID, count: 40 }),
        ),
      ) as { messageList: Row[] };
      // In the order the page reads them: the placeholder in its place, before the message after it.
      expect(page.messageList.map((msg) => [msg.seq, msg.clientMsgID])).toEqual([
        [1, "h1"],
        [2, "h2"],
        [3, "too-large-3"],
        [4, "h4"],
        [5, "h5"],
        [6, "h6"],
        ...later.map((clientMsgID, n) => [7 + n, clientMsgID]),
      ]);
      expect(connects(core)).toBe(settled);
      expect(core.core.session?.conn.GetConnectionStatus()).toBe(StatusConnected);
    },
    HEAVY_LIMIT_MS,
  );

  it("a pushed message whose pull is over the limit starts the next, smaller sync at once", async () => {
    const core = await loggedInCore(server, "1001", {
      clock: systemClock,
      tuning: { connTiming: { readLimitBytes: 65_536, answerLimitBytes: 65_536 } },
    });
    test = core;
    await until(() => expect(eventsNamed(core, "OnSyncServerFinish").length).toBeGreaterThan(0));
    const conversationID = conversationOf("3000");
    await seed("3000", "before", textContent("before"));
    await until(async () => expect(await row(core, conversationID, "before")).toBeDefined());
    // Its push lost, the large message is pulled with the next one, whose push shows the gap.
    await server.control("push", {
      lost: true,
      msg: {
        sendID: "3000",
        recvID: "1001",
        clientMsgID: "large",
        content: textContent(randomText(100_000)),
      },
    });
    await seed("3000", "after", textContent("after"));
    // Nothing else syncs meanwhile (no reconnect, no timer): only the sync the failed pull starts
    // brings these.
    await until(async () => {
      const stored = await rows(core, [
        [conversationID, "too-large-2"],
        [conversationID, "after"],
      ]);
      expect([stored.get("too-large-2")?.seq, stored.get("after")?.seq]).toEqual([2, 3]);
    });
    expect(connects(core)).toBe(1);
  });

  it("the server refuses a message over its limit, naming the limit; the core marks it failed", async () => {
    const core = await loggedInCore(server, "1001", { clock: systemClock });
    test = core;
    await until(() => expect(eventsNamed(core, "OnSyncServerFinish").length).toBeGreaterThan(0));
    const [created] = await core.call<string[]>("createTextMessage", randomText(600_000));
    const clientMsgID = JSON.parse(created as string).clientMsgID;
    let refusal: { errCode: number; errMsg: string } | undefined;
    await core.call("sendMessage", created, "1002", "", "", false).catch((error) => (refusal = error));
    expect(refusal?.errCode).toBe(1001);
    expect(refusal?.errMsg).toMatch(/over the limit of 524288 bytes/);
    expect(await row(core, "si_1001_1002", clientMsgID)).toMatchObject({ seq: 0 });
    const stored = await server.control("stored", { conversationID: "si_1001_1002" });
    expect(stored.messages).toEqual([]);
    // Just under the limit goes through.
    const [fits] = await core.call<string[]>("createTextMessage", randomText(500_000));
    expect(JSON.parse(await core.call<string>("sendMessage", fits, "1002", "", "", false))).toMatchObject({
      status: 2,
    });
  });
});

describe("a message too large to pull in a sync", () => {
  it("leaves its placeholder at its own seq, in its place in the thread", async () => {
    const core = await loggedInCore(server, "1001", {
      clock: systemClock,
      tuning: { connTiming: { readLimitBytes: 65_536, answerLimitBytes: 65_536 } },
    });
    test = core;
    await until(() => expect(eventsNamed(core, "OnSyncServerFinish").length).toBeGreaterThan(0));
    await core.call("logout");
    // A second apart, in the past: the thread's order is the order of send times.
    let sent = Date.now() - 3_600_000;
    // Two messages below the large one: its placeholder follows the nearer in time, not the older.
    for (const [clientMsgID, text] of [
      ["h1", "one"],
      ["h2", "two"],
      ["large", randomText(100_000)],
      ["h4", "four"],
      ["h5", "five"],
    ] as const)
      await seed("3000", clientMsgID, textContent(text), (sent += 1_000));
    core.events.length = 0;
    await core.call("login", "1001", await server.token("1001", 5));
    const conversationID = conversationOf("3000");
    const wanted = ["h1", "h2", "too-large-3", "h4", "h5"].map((id): [string, string] => [
      conversationID,
      id,
    ]);
    await until(async () => expect((await rows(core, wanted)).size).toBe(wanted.length));
    const page = JSON.parse(
      await core.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 20 })),
    ) as { messageList: Row[] };
    expect(page.messageList.map((msg) => [msg.seq, msg.clientMsgID])).toEqual([
      [1, "h1"],
      [2, "h2"],
      [3, "too-large-3"],
      [4, "h4"],
      [5, "h5"],
    ]);
  });
});

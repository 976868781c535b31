// Cores against a server whose links fail, over real sockets: every send, look back and upload ends,
// and ends truthfully.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeClock, systemClock } from "../src/connection/clock.ts";
import { StatusConnected, StatusConnecting } from "../src/connection/longConn.ts";
import type { CoreDeps } from "../src/sdk/session.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import {
  configFor,
  eventsNamed,
  pictureMessage,
  randomText,
  startTestCore,
  storedMessage,
  until,
  type TestCore,
  type TestCoreOptions,
} from "./helpers/core.ts";

const CHAT = "si_1001_1002";
type Tuning = Pick<CoreDeps, "connTiming" | "partStallMs">;

let server: ImDevServer;
const open: TestCore[] = [];
beforeEach(async () => (server = await startImDevServer()));
afterEach(async () => {
  for (const core of open.splice(0)) await core.close();
  await server.close();
});

/** A core of the user on a platform, past its first sync. */
async function signIn(
  userID: string,
  tuning: Tuning = {},
  platformID = 5,
  extra: Partial<TestCoreOptions> = {},
) {
  const core = await startTestCore({ clock: systemClock, tuning, ...extra });
  open.push(core);
  // Given a sink, the core's log goes there.
  const logged = extra.logSink ? { isLogStandardOutput: true } : {};
  await core.call("initSDK", JSON.stringify({ ...JSON.parse(configFor(server, platformID)), ...logged }));
  await core.call("login", userID, await server.token(userID, platformID));
  await until(() => expect(eventsNamed(core, "OnSyncServerFinish").length).toBeGreaterThan(0));
  return core;
}

const text = async (from: TestCore, words: string) => {
  const [created] = await from.call<string[]>("createTextMessage", words);
  return created as string;
};
const send = async (from: TestCore, message: string) =>
  JSON.parse(await from.call<string>("sendMessage", message, "1002", "", "", false));
const onServer = async () =>
  ((await server.control("stored", { conversationID: CHAT })).messages as Array<{ clientMsgID: string }>).map(
    (msg) => msg.clientMsgID,
  );
/** The send's outcome as a value: its answer, or the failure it was rejected with. */
const settled = (sending: Promise<unknown>) =>
  sending.then(
    (answer) => answer,
    (failure: unknown) => failure,
  );
/** The send's outcome, waited for as a state: nothing else moves the clock meanwhile. */
async function ended(sending: Promise<unknown>) {
  let outcome: unknown;
  void settled(sending).then((value) => (outcome = value));
  await until(() => expect(outcome).toBeDefined());
  return outcome;
}
const contents = (page: { messageList: Array<{ textElem: { content: string } }> }) =>
  page.messageList.map((msg) => msg.textElem.content);

describe("a look back over a dead link", () => {
  it("fails instead of ending; the next try loads the page, and a history that really ends says so", async () => {
    const ada = await signIn("1001");
    const texts = Array.from({ length: 30 }, (_, n) => `m${n}`);
    for (const words of texts) await send(ada, await text(ada, words));
    const ben = await signIn("1002", { connTiming: { requestLimitMs: 2_000 } });
    const look = async (startClientMsgID = "") =>
      JSON.parse(
        await ben.call<string>(
          "getAdvancedHistoryMessageList",
          JSON.stringify({ conversationID: CHAT, count: 20, startClientMsgID }),
        ),
      );

    await server.control("answer", { target: 1002, action: "drop" });
    await expect(look()).rejects.toMatchObject({ errCode: 10001 });
    const newest = await look();
    expect(contents(newest)).toEqual(texts.slice(10));
    expect(newest.isEnd).toBe(false);

    const before = newest.messageList[0].clientMsgID;
    await server.control("answer", { target: 1002, action: "drop" });
    await expect(look(before)).rejects.toMatchObject({ errCode: 10001 });
    const oldest = await look(before);
    expect(contents(oldest)).toEqual(texts.slice(0, 10));
    expect(oldest.isEnd).toBe(true);
  });
});

describe("a send whose answer was lost", () => {
  it.each([
    ["the link dies and its sync finds it sent; the server keeps no ids unique", true, false],
    ["the link stays; the server answers the repeat with the stored message", false, true],
  ])("is stored once when tried again: %s", async (_name, linkDies, unique) => {
    await server.control("unique_ids", { unique });
    const ada = await signIn("1001", { connTiming: { answerWaitMs: 1_500 } });
    const ben = await signIn("1002");
    const message = await text(ada, "once only");
    const clientMsgID = JSON.parse(message).clientMsgID as string;
    await server.control("answer", { target: 1003, action: "drop" });
    await expect(send(ada, message)).rejects.toMatchObject({ errCode: 10001 });
    expect(await storedMessage(ada, CHAT, clientMsgID)).toMatchObject({ status: 3 });
    // The page's try-again comes once the core saw the link die, before its sync after the reconnect:
    // it waits for that sync.
    if (linkDies) {
      const connecting = eventsNamed(ada, "OnConnecting").length;
      await server.control("close", { userID: "1001" });
      await until(() => expect(eventsNamed(ada, "OnConnecting").length).toBeGreaterThan(connecting));
    }
    const again = await send(ada, message);
    expect(again).toMatchObject({ clientMsgID, status: 2, seq: 1 });
    expect(await onServer()).toEqual([clientMsgID]);
    await until(async () => expect(await storedMessage(ben, CHAT, clientMsgID)).toBeDefined());
    const page = JSON.parse(
      await ben.call<string>(
        "getAdvancedHistoryMessageList",
        JSON.stringify({ conversationID: CHAT, count: 20 }),
      ),
    );
    expect(contents(page)).toEqual(["once only"]);
  });
});

describe("a send tried again while its link stays down", () => {
  /**
   * The server keeps no message ids unique: only the core keeps one send from being stored twice. The
   * first try's answer never comes (the server took it and the answer was lost, or the server never
   * had it); the page's try-again starts once the core gave up on it, with the link down.
   */
  async function lostOnDownLink(loss: "drop" | "silence", tuning: Tuning = {}) {
    await server.control("unique_ids", { unique: false });
    const clock = new FakeClock();
    const logLines: string[] = [];
    const ada = await signIn("1001", tuning, 5, { clock, logSink: (_level, line) => logLines.push(line) });
    const status = () => ada.core.session?.conn.GetConnectionStatus();
    const message = await text(ada, "once only");
    const clientMsgID = JSON.parse(message).clientMsgID as string;
    if (loss === "drop") await server.control("answer", { target: 1003, action: "drop" });
    else await server.control("link", { userID: "1001", down: true });
    const first = settled(send(ada, message));
    // Written, and waiting for its answer.
    if (loss === "drop") {
      await until(async () => expect(await onServer()).toEqual([clientMsgID]));
      await server.control("link", { userID: "1001", down: true });
    } else await until(async () => expect((await server.stats()).unheard).toBe(1));
    await clock.advance(10_000);
    expect(await first).toMatchObject({ errCode: 10001 });
    const again = settled(send(ada, message));
    let outcome: unknown;
    void again.then((value) => (outcome = value));
    /** Lets the link stay down (reconnects failing) for a while of the clock, or until the try-again ends. */
    const downFor = async (ms: number) => {
      const upAt = clock.now() + ms;
      while (clock.now() < upAt && outcome === undefined) {
        await until(() => expect(status()).not.toBe(StatusConnecting));
        await clock.advance(1_000);
      }
    };
    /** Brings the link back and lets the reconnect through. */
    const linkUp = async () => {
      await server.control("link", { userID: "1001", down: false });
      for (let pause = 0; pause < 5 && status() !== StatusConnected; pause++) {
        await until(() => expect(status()).not.toBe(StatusConnecting));
        await clock.advance(1_000);
      }
    };
    /** Until the try-again waits for its sync. */
    const tryAgainWaits = () =>
      until(() => expect(logLines.filter((line) => line.includes("send tried again"))).toHaveLength(1));
    return {
      clock,
      ada,
      message,
      clientMsgID,
      again,
      downFor,
      linkUp,
      tryAgainWaits,
      outcome: () => outcome,
    };
  }

  it.each([
    // The stored row carries the seq the sync found; a send's own answer carries none.
    [
      "the server took it and its answer was lost: answered with the row the reconnect's sync finds",
      "drop",
      1,
    ],
    ["the server never had it: sent as soon as the reconnect's sync has answered", "silence", 0],
  ] as const)("is stored once after 15 s down: %s", async (_name, loss, seq) => {
    const { ada, clientMsgID, downFor, linkUp, outcome } = await lostOnDownLink(loss);
    await downFor(15_000);
    const synced = eventsNamed(ada, "OnSyncServerFinish").length;
    await linkUp();
    await until(() => expect(eventsNamed(ada, "OnSyncServerFinish").length).toBeGreaterThan(synced));
    // From the reconnect's sync on, with the clock standing still: the try-again waits out no limit.
    await until(() => expect(outcome()).toBeDefined());
    expect(await onServer()).toEqual([clientMsgID]);
    expect(outcome()).toMatchObject({ clientMsgID, status: 2, seq });
  });

  // Ben's reply reaches the server while Ada's link is down: the reconnect's sync finds it the newest
  // message, with Ada's lost send below it.
  const replyFromBen = async (words = "a reply", clientMsgID = "reply-from-ben") => {
    const content = JSON.stringify({ content: words });
    await server.control("push", {
      msg: { sendID: "1002", recvID: "1001", contentType: 101, clientMsgID, content },
      lost: true,
    });
    return clientMsgID;
  };

  it.each([
    ["the try-again waits through the downtime", "waiting"],
    ["the try-again waits through the downtime, a sync asked for meanwhile failing there", "asked"],
    ["the try-again waiting through the downtime ended; tried again as the link comes back", "ended"],
    ["the program restarted while the link was down; tried again as the link comes back", "restart"],
    ["the program stopped while the send went on; tried again as the link comes back", "stopped"],
  ] as const)(
    "is matched by the reconnect's sync before it is decided, whatever else that sync brings: %s",
    async (_name, when) => {
      const { ada, message, clientMsgID, again, downFor, linkUp, tryAgainWaits } =
        await lostOnDownLink("drop");
      if (when === "waiting") await downFor(15_000);
      else if (when === "asked") {
        // A sync begun while the link is down (a recall's, a send's) fails at once, deciding nothing.
        await tryAgainWaits();
        const failed = eventsNamed(ada, "OnSyncServerFailed").length;
        ada.core.session?.requestSync();
        await until(() => expect(eventsNamed(ada, "OnSyncServerFailed").length).toBeGreaterThan(failed));
      } else if (when === "ended") {
        await downFor(301_000);
        expect(await again).toMatchObject({ errCode: 10001 });
      } else {
        if (when === "stopped") {
          // What a program stopped in the middle of the send leaves: the row sending, and listed.
          await ada.core.db.call("updateColumnsMessage", CHAT, clientMsgID, { status: 1 });
          await ada.core.db.call(
            "insertSendingMessage",
            JSON.stringify({ conversationID: CHAT, clientMsgID }),
          );
        }
        await ada.call("logout");
        expect(await again).toMatchObject({ errCode: 10001 });
        await ada.call("login", "1001", await server.token("1001", 5));
      }
      const reply = await replyFromBen();
      const retry = when === "waiting" || when === "asked" ? again : settled(send(ada, message));
      await linkUp();
      expect(await retry).toMatchObject({ clientMsgID, status: 2, seq: 1 });
      expect(await onServer()).toEqual([clientMsgID, reply]);
    },
  );

  it.each([
    ["the server took it: answered with the row that sync finds", "drop", 1],
    ["the server never had it: sent once that sync answered", "silence", 0],
  ] as const)(
    "tried again after the reconnect's sync failed, waits for a sync it asks for itself: %s",
    async (_name, loss, seq) => {
      const { ada, message, clientMsgID, again, linkUp } = await lostOnDownLink(loss);
      // The reconnect's sync fails at once (an answer that does not decode); the link stays up.
      const garbled = Buffer.from([0xff]).toString("base64");
      await server.control("answer", { target: 1001, action: "forge", data: garbled });
      await linkUp();
      expect(await again).toMatchObject({ errCode: 10001 });
      // With the clock standing still, only the sync this try-again asks for can end it.
      expect(await ended(send(ada, message))).toMatchObject({ clientMsgID, status: 2, seq });
      expect(await onServer()).toEqual([clientMsgID]);
    },
  );

  it("waits for the reconnect's sync run again when its answer was too large, not failing unsent", async () => {
    // Any two of these messages are over the limit; each alone fits.
    const limits = { readLimitBytes: 32_768, answerLimitBytes: 32_768 };
    const { ada, clientMsgID, again, linkUp } = await lostOnDownLink("drop", { connTiming: limits });
    const replies = [
      await replyFromBen(randomText(30_000), "long-reply-1"),
      await replyFromBen(randomText(30_000), "long-reply-2"),
    ];
    await linkUp();
    expect(await again).toMatchObject({ clientMsgID, status: 2, seq: 1 });
    expect(eventsNamed(ada, "OnSyncServerFailed")).not.toHaveLength(0);
    expect(await onServer()).toEqual([clientMsgID, ...replies]);
  });

  it.each([
    ["the link stays down as long as a send waits for its link (5 minutes)", "down"],
    ["the reconnect's sync fails", "sync fails"],
    ["the user signs out", "logout"],
  ] as const)("ends unsent, failed, when %s", async (_name, end) => {
    const { clock, ada, clientMsgID, again, downFor, linkUp } = await lostOnDownLink("drop");
    const since = clock.now();
    if (end === "down") {
      await downFor(299_000);
      expect(await onServer()).toEqual([clientMsgID]);
      await downFor(2_000);
    } else if (end === "sync fails") {
      // The reconnect's sync asks for the newest seqs first; that answer never comes.
      await server.control("answer", { target: 1001, action: "drop" });
      const started = eventsNamed(ada, "OnSyncServerStart").length;
      await linkUp();
      await until(() => expect(eventsNamed(ada, "OnSyncServerStart").length).toBeGreaterThan(started));
      await clock.advance(10_000);
    } else await ada.call("logout");
    expect(await again).toMatchObject({ errCode: 10001 });
    expect(await onServer()).toEqual([clientMsgID]);
    if (end === "logout") return;
    if (end === "down") expect(clock.now() - since).toBeGreaterThanOrEqual(300_000);
    expect(await storedMessage(ada, CHAT, clientMsgID)).toMatchObject({ status: 3 });
  });
});

describe("a read notice from another device", () => {
  it.each([
    ["read there", false],
    ["read there, then recalled", true],
  ])("marks read only up to its seq: %s, then a new message", async (_name, recalled) => {
    const ada = await signIn("1001");
    const desktop = await signIn("1002");
    const first = await send(ada, await text(ada, "read on the phone"));
    await until(async () => expect(await desktop.call("getTotalUnreadMsgCount")).toBe(1));
    await desktop.call("logout");
    const phone = await signIn("1002", {}, 2);
    await until(async () => expect(await storedMessage(phone, CHAT, first.clientMsgID)).toBeDefined());
    await phone.call("markConversationMessageAsRead", CHAT);
    await phone.call("logout");
    if (recalled) await ada.call("revokeMessage", CHAT, first.clientMsgID);
    const second = await send(ada, await text(ada, "new while away"));

    desktop.events.length = 0;
    await desktop.call("login", "1002", await server.token("1002", 5));
    await until(() => expect(eventsNamed(desktop, "OnSyncServerFinish").length).toBeGreaterThan(0));
    await until(async () => expect(await storedMessage(desktop, CHAT, second.clientMsgID)).toBeDefined());
    expect(await storedMessage(desktop, CHAT, second.clientMsgID)).toMatchObject({ isRead: false });
    if (!recalled)
      expect(await storedMessage(desktop, CHAT, first.clientMsgID)).toMatchObject({ isRead: true });
    const [conversation] = JSON.parse(await desktop.call<string>("getConversationListSplit", 0, 20));
    expect(conversation).toMatchObject({ conversationID: CHAT, unreadCount: 1 });
    expect(await desktop.call("getTotalUnreadMsgCount")).toBe(1);
    expect(eventsNamed(desktop, "OnTotalUnreadMessageCountChanged").at(-1)?.data).toBe("1");
  });
});

describe("an upload over a dead link", () => {
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4, 5, 6, 7, 8]);
  const puts: string[] = [];
  const putSignals: AbortSignal[] = [];
  const countingFetch: typeof fetch = (input, init) => {
    if (init?.method === "PUT") {
      puts.push(String(input).split("?")[0] ?? "");
      if (init.signal) putSignals.push(init.signal);
    }
    return fetch(input, init);
  };

  // The tests below give a shorter limit; this one holds the limit a core gets when given none.
  it("gives up on a part that moved nothing for 10 s, and not before, when given no limit", async () => {
    await server.control("part_limit", { minPartSize: 4, maxPartSize: 1024, maxNumSize: 10_000 });
    const clock = new FakeClock();
    const ada = await signIn("1001", {}, 5, { clock, fetch: countingFetch });
    const message = await pictureMessage(ada, "u1/a.png", png);
    await server.control("answer", { target: "PUT part", action: "drop" });
    puts.length = 0;
    putSignals.length = 0;
    const failed = send(ada, message).then(
      () => "sent",
      (failure: unknown) => failure,
    );
    await until(() => expect(putSignals).toHaveLength(1));
    const [held] = putSignals;
    await clock.advance(9_999);
    expect(held?.aborted).toBe(false);
    await clock.advance(1);
    expect(held?.aborted).toBe(true);
    expect(await failed).toMatchObject({ errCode: 10001 });
  });

  it.each([
    ["a part taken and never answered", "drop"],
    ["an error answer whose body stalls", "stall"],
    ["a part whose connection is cut", "cut"],
    ["a part the store refuses for now (503)", "refuse"],
  ])(
    "ends in a retryable network failure, other sends going on; tried again it resumes: %s",
    async (_name, action) => {
      await server.control("part_limit", { minPartSize: 4, maxPartSize: 1024, maxNumSize: 10_000 });
      const ada = await signIn("1001", { partStallMs: 1_000 }, 5, { fetch: countingFetch });
      const message = await pictureMessage(ada, "u1/a.png", png);
      const clientMsgID = JSON.parse(message).clientMsgID as string;
      // The first of its four parts goes through, the second is held.
      await server.control("answer", { target: "PUT part", action: "delay", delayMs: 0 });
      await server.control("answer", { target: "PUT part", action });
      puts.length = 0;
      // Taken at once: a part cut or refused fails before the other send is done.
      const failed = send(ada, message).then(
        () => "sent",
        (failure: unknown) => failure,
      );
      await until(() => expect(puts).toHaveLength(2));
      const other = await send(ada, await text(ada, "meanwhile"));
      expect(other.status).toBe(2);
      expect(await failed).toMatchObject({ errCode: 10001 });
      expect(await storedMessage(ada, CHAT, clientMsgID)).toMatchObject({ status: 3 });

      puts.length = 0;
      const again = await send(ada, message);
      expect(again.status).toBe(2);
      expect(again.pictureElem.sourcePicture.url).toMatch(/^http/);
      // Parts 2 to 4: the first stayed recorded.
      expect(puts).toHaveLength(3);
    },
  );
});

import { randomBytes } from "node:crypto";
import { gzipSync } from "node:zlib";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { WsGetNewestSeq, WsPullMsgBySeqList, WsSendMsg } from "../src/connection/frames.ts";
import { LongConnection, StatusConnected } from "../src/connection/longConn.ts";
import {
  GetMaxSeqReq,
  GetMaxSeqResp,
  MsgData,
  PullMessageBySeqsReq,
  PullMessageBySeqsResp,
  SendMsgResp,
} from "../src/connection/messages.ts";
import { tokenErrorReaction } from "../src/connection/tokenReaction.ts";
import { nodeWebSocket, startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { Recorder } from "./helpers/recorder.ts";
import { gzipBomb, textMsg } from "./helpers/wire.ts";
import { until } from "./helpers/until.ts";

const text = (sendID: string, recvID: string, body: string) =>
  textMsg(sendID, recvID, `${sendID}-${body}`, body);

let server: ImDevServer;
let clock: FakeClock;
const running: Array<{ conn: LongConnection; cancel: () => void }> = [];

beforeEach(async () => {
  server = await startImDevServer();
  clock = new FakeClock();
});

afterEach(async () => {
  for (const { conn, cancel } of running.splice(0)) {
    cancel();
    await conn.Stop();
  }
  await server.close();
});

async function login(userID: string, options: { token?: string; recorder?: Recorder } = {}) {
  const recorder = options.recorder ?? new Recorder();
  const token = options.token ?? (await server.token(userID));
  const conn = new LongConnection({
    config: { wsAddr: server.wsAddr, userID, token, platformID: 7 },
    clock,
    openSocket: nodeWebSocket,
    log: recorder.log,
    listener: recorder.listener,
    tokenErrorReaction: tokenErrorReaction(
      recorder.listener,
      recorder.log,
      () => void (recorder.logouts += 1),
    ),
    pushSink: recorder.pushSink,
    onlineStatus: recorder.onlineStatus,
  });
  const [ctx, cancel] = Context.background("login").withCancel();
  conn.Run(ctx);
  running.push({ conn, cancel });
  return { conn, recorder, token, cancel, ctx };
}

const connected = (conn: LongConnection) =>
  until(() => expect(conn.GetConnectionStatus()).toBe(StatusConnected));
const op = (id = "op") => Context.background(id);
const newestSeqs = (conn: LongConnection, ctx = op()) =>
  conn.SendReqWaitResp(ctx, GetMaxSeqReq, { userID: "1001" }, WsGetNewestSeq, GetMaxSeqResp);
const sendText = (conn: LongConnection, body: string, ctx = op()) =>
  conn.SendReqWaitResp(ctx, MsgData, text("1001", "1002", body), WsSendMsg, SendMsgResp);
// Steps the fake clock a second at a time (at most `steps` times) while the connection reopens.
async function stepUntilConnected(conn: LongConnection, steps: number) {
  for (let i = 0; i < steps && conn.GetConnectionStatus() !== StatusConnected; i++) {
    await clock.advance(1000);
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
}
// A written request has its 10-second answer wait running beside its own 10-second limit.
const written = (count: number) =>
  until(() =>
    expect(clock.pendingDelays().filter((delay) => delay === 10_000).length).toBeGreaterThanOrEqual(count),
  );

// A connected 1001 whose pull is written and waits: the server holds its answer back.
async function pullLeftWaiting() {
  const ada = await login("1001");
  await connected(ada.conn);
  await server.control("answer", { target: WsPullMsgBySeqList, action: "drop" });
  const pending = ada.conn.SendReqWaitResp(
    op(),
    PullMessageBySeqsReq,
    { userID: "1001", seqRanges: [{ conversationID: "si_1001_1002", begin: 1, end: 1, num: 10 }] },
    WsPullMsgBySeqList,
    PullMessageBySeqsResp,
  );
  await written(2);
  return { ada, pending };
}

describe("long connection against the devserver", () => {
  it("connects, sends, pushes to the receiver and pulls by seq; the token stays out of the log", async () => {
    const ada = await login("1001");
    const ben = await login("1002");
    await connected(ada.conn);
    await connected(ben.conn);
    expect(ada.recorder.events).toEqual(["OnConnecting", "OnConnectSuccess"]);

    const sent = await sendText(ada.conn, "hi");
    expect(sent).toMatchObject({ ok: true, value: { clientMsgID: "1001-hi" } });
    await until(() => expect(ben.recorder.pushes).toHaveLength(1));
    const pushed = ben.recorder.pushes[0]?.msgs.si_1001_1002?.Msgs[0];
    expect(pushed).toMatchObject({ sendID: "1001", seq: 1, contentType: 101 });

    const max = await ben.conn.SendReqWaitResp(
      op(),
      GetMaxSeqReq,
      { userID: "1002" },
      WsGetNewestSeq,
      GetMaxSeqResp,
    );
    expect(max).toMatchObject({ ok: true, value: { maxSeqs: { si_1001_1002: 1 } } });
    const pulled = await ben.conn.SendReqWaitResp(
      op(),
      PullMessageBySeqsReq,
      { userID: "1002", seqRanges: [{ conversationID: "si_1001_1002", begin: 1, end: 1, num: 10 }] },
      WsPullMsgBySeqList,
      PullMessageBySeqsResp,
    );
    expect(pulled.ok && pulled.value.msgs.si_1001_1002?.Msgs.map((m) => m.clientMsgID)).toEqual(["1001-hi"]);

    const start = ada.recorder.lines.find((line) => line.msg === "conn start");
    expect(String(start?.fields?.url)).toContain("token=***");
    expect(JSON.stringify(ada.recorder.lines)).not.toContain(ada.token);
  });

  it("subscribes to online status straight after opening and hears status changes", async () => {
    const recorder = new Recorder();
    recorder.subscribed = ["1002"];
    const ada = await login("1001", { recorder });
    await connected(ada.conn);
    // The answer to the subscription: 1002 is offline.
    await until(() => expect(recorder.statuses).toHaveLength(1));
    expect(recorder.statuses[0]?.subscribers).toEqual([{ userID: "1002", onlinePlatformIDs: [] }]);
    await login("1002");
    await until(() => expect(recorder.statuses).toHaveLength(2));
    expect(recorder.statuses[1]?.subscribers).toEqual([{ userID: "1002", onlinePlatformIDs: [7] }]);
  });

  it("fails a pull at once while down, and a send made then goes through once the server is back", async () => {
    await server.control("refuse", { errCode: 500, errMsg: "down", count: 3 });
    const ada = await login("1001");
    await until(() => expect(ada.recorder.count("reConn")).toBe(1));

    const pull = await newestSeqs(ada.conn);
    expect(pull.ok).toBe(false);
    expect(!pull.ok && pull.error.code).toBe(10000);
    expect(!pull.ok && pull.error.msg).toContain("connection closed,conning...");

    const send = sendText(ada.conn, "late");
    // Pauses 1, 2, 3 s are refused; the fourth connect succeeds.
    await stepUntilConnected(ada.conn, 8);
    await connected(ada.conn);
    await clock.advance(1000);
    expect(await send).toMatchObject({ ok: true, value: { clientMsgID: "1001-late" } });
  });

  it("never writes a send whose caller gave up while the connection was down", async () => {
    const ben = await login("1002");
    await connected(ben.conn);
    await server.control("refuse", { errCode: 500, errMsg: "down", count: 3 });
    const ada = await login("1001");
    await until(() => expect(ada.recorder.count("reConn")).toBe(1));
    const [deadline] = Context.background("send").withTimeout(clock, 3000);
    const send = sendText(ada.conn, "gave-up", deadline);
    await stepUntilConnected(ada.conn, 12);
    expect(await send).toMatchObject({ ok: false, error: { code: 10003 } });
    await connected(ada.conn);
    await clock.advance(2000);
    const sent = await sendText(ada.conn, "after");
    expect(sent.ok).toBe(true);
    await until(() => expect(ben.recorder.pushes).toHaveLength(1));
    expect(ben.recorder.pushes[0]?.msgs.si_1001_1002?.Msgs.map((msg) => [msg.clientMsgID, msg.seq])).toEqual([
      ["1001-after", 1],
    ]);
  });

  it("times out with 10003 at the caller's 3-second deadline and with 10001 after 10 seconds without one", async () => {
    const ada = await login("1001");
    await connected(ada.conn);
    await server.control("answer", { target: WsGetNewestSeq, action: "drop", count: 2 });

    const [withDeadline] = Context.background("deadline").withTimeout(clock, 3000);
    const short = newestSeqs(ada.conn, withDeadline);
    const long = newestSeqs(ada.conn);
    await written(3);
    await clock.advance(2999);
    let shortDone = false;
    void short.then(() => (shortDone = true));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(shortDone).toBe(false);
    await clock.advance(1);
    expect(await short).toMatchObject({
      ok: false,
      error: { code: 10003, msg: "Context deadline exceeded" },
    });
    await clock.advance(7000);
    expect(await long).toMatchObject({ ok: false, error: { code: 10001, msg: "Network timeout error" } });
  });

  it("an unanswered request drops the connection when its limit runs out; a stray answer is dropped and the connection keeps serving", async () => {
    const ada = await login("1001");
    await connected(ada.conn);
    await server.control("answer", { target: WsGetNewestSeq, action: "delay", delayMs: 150 });
    const late = newestSeqs(ada.conn);
    await written(2);
    await clock.advance(10_000);
    expect(await late).toMatchObject({ ok: false, error: { code: 10001 } });
    expect(ada.recorder.count("no answer within the limit, dropping the connection")).toBe(1);
    await until(() => expect(ada.recorder.connects).toBe(2));
    await connected(ada.conn);
    await server.control("frame", { userID: "1001", reqIdentifier: WsGetNewestSeq, msgIncr: "1001_42" });
    await until(() => expect(ada.recorder.count("notifyResp failed")).toBe(1));
    const next = await newestSeqs(ada.conn);
    expect(next.ok).toBe(true);
    expect(ada.recorder.connects).toBe(2);
  });

  it("asks a quiet connection for an answer each heartbeat period, and drops and reopens it within 45 s of going silent", async () => {
    const ada = await login("1001");
    await connected(ada.conn);
    // Alive but quiet: the question is answered and the connection stays.
    await clock.advance(24_000);
    await until(() => expect(ada.recorder.count("ping Message Started")).toBe(1));
    await until(() => expect(clock.pendingDelays().filter((delay) => delay === 10_000)).toHaveLength(0));
    expect(ada.recorder.connects).toBe(1);

    await server.control("silence", { userID: "1001" });
    const silentSince = clock.now();
    await clock.advance(24_000);
    await until(() => expect(ada.recorder.count("ping Message Started")).toBe(2));
    await written(2);
    await clock.advance(10_000);
    await until(() => expect(ada.recorder.connects).toBe(2));
    expect(clock.now() - silentSince).toBeLessThanOrEqual(45_000);
    expect(ada.recorder.lines.find((line) => line.msg === "ping failed")?.fields).toEqual({
      error: "Network timeout error",
    });
    expect((await newestSeqs(ada.conn)).ok).toBe(true);
  });

  it("gives up a connection whose opening answer never comes, and connects after the usual pause", async () => {
    await server.control("mute", { count: 1 });
    const ada = await login("1001");
    await written(1);
    await clock.advance(10_000);
    await until(() => expect(ada.recorder.count("reConn")).toBe(1));
    expect(ada.recorder.events).toContain(
      "OnConnectFailed 10000 read response error no opening answer in time",
    );
    await stepUntilConnected(ada.conn, 3);
    await connected(ada.conn);
    expect((await server.stats()).attempts).toBe(2);
  });

  it("does not let an answer trickled a byte at a time hold up what is behind it for longer than the limit", async () => {
    const ada = await login("1001");
    await connected(ada.conn);
    await server.control("answer", { target: WsGetNewestSeq, action: "trickle", delayMs: 50 });
    const trickled = newestSeqs(ada.conn);
    const behind = sendText(ada.conn, "behind");
    await written(3);
    await clock.advance(10_000);
    // The first to run out drops the connection, and the other fails with it.
    expect([await trickled, await behind]).toMatchObject([
      { ok: false, error: { code: 10001 } },
      { ok: false, error: { code: 10000, msg: "conn has closed" } },
    ]);
    await until(() => expect(ada.recorder.connects).toBe(2));
    await connected(ada.conn);
    expect((await newestSeqs(ada.conn)).ok).toBe(true);
  });

  it("reports a 1501 refusal once, logs out and never reconnects", async () => {
    await server.control("refuse", { errCode: 1501, errMsg: "TokenExpiredError", count: 5 });
    const ada = await login("1001");
    await until(() => expect(ada.recorder.count("readPump closed")).toBe(1));
    await clock.advance(60_000);
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(ada.recorder.events).toEqual(["OnConnecting", "OnUserTokenExpired"]);
    expect(ada.recorder.logouts).toBe(1);
    expect((await server.stats()).attempts).toBe(1);
  });

  it("reconnects after a 500 refusal with pauses of 1, 2, 3, 5 and again 1 seconds", async () => {
    await server.control("refuse", { errCode: 500, errMsg: "busy", count: 5 });
    const ada = await login("1001");
    const pauses: number[] = [];
    for (let attempt = 1; attempt <= 5; attempt++) {
      await until(() => expect(ada.recorder.count("reConn")).toBe(attempt));
      const pending = clock.pendingDelays().filter((delay) => delay < 10_000);
      expect(pending).toHaveLength(1);
      pauses.push(pending[0] as number);
      await clock.advance(pending[0] as number);
    }
    expect(pauses).toEqual([1000, 2000, 3000, 5000, 1000]);
    await connected(ada.conn);
    expect((await server.stats()).attempts).toBe(6);
    expect(ada.recorder.eventCount("OnUserToken")).toBe(0);
  });

  it("reconnects at once on a network change during a pause, and the next pause is 1 second again", async () => {
    await server.control("refuse", { errCode: 500, errMsg: "busy", count: 5 });
    const ada = await login("1001");
    for (let attempt = 1; attempt <= 3; attempt++) {
      await until(() => expect(ada.recorder.count("reConn")).toBe(attempt));
      await clock.advance(clock.pendingDelays().filter((delay) => delay < 10_000)[0] as number);
    }
    await until(() => expect(ada.recorder.count("reConn")).toBe(4));
    expect(clock.pendingDelays().filter((delay) => delay < 10_000)).toEqual([5000]);
    ada.conn.Close(op("network"));
    await until(() => expect(ada.recorder.count("reConn")).toBe(5));
    expect(clock.pendingDelays().filter((delay) => delay < 10_000)).toEqual([1000]);
  });

  it.each([
    ["a clean close", "close", { userID: "1001", clean: true }],
    ["an unknown identifier", "frame", { userID: "1001", reqIdentifier: 3001 }],
    [
      "a frame that is not gzip",
      "frame",
      { userID: "1001", raw: Buffer.from("not gzip").toString("base64") },
    ],
    [
      "a gzip frame that is not gob",
      "frame",
      { userID: "1001", raw: gzipSync("not gob").toString("base64") },
    ],
    ["a text message", "frame", { userID: "1001", text: "hello" }],
  ])("survives %s from the server: reconnects after the usual pause", async (_label, path, body) => {
    const ada = await login("1001");
    await connected(ada.conn);
    await server.control(path, body);
    await until(() => expect(ada.conn.GetConnectionStatus()).not.toBe(StatusConnected));
    expect(clock.pendingDelays()).toContain(1000);
    await clock.advance(1000);
    await connected(ada.conn);
    expect(ada.recorder.count("readPump closed")).toBe(0);
    expect(ada.recorder.connects).toBe(2);
  });

  it("gives up a socket whose message exceeds 1 MiB and reconnects at once", async () => {
    const ada = await login("1001");
    await connected(ada.conn);
    const big = Buffer.alloc(1_048_577, 7).toString("base64");
    await server.control("frame", { userID: "1001", raw: big });
    await until(() => expect(ada.recorder.connects).toBe(2));
    expect(ada.recorder.lines.find((line) => line.msg === "readMessage err")?.fields).toEqual({
      error: "read limit exceeded",
    });
  });

  it("backs off while every new socket is dropped at once, and reconnects at once after a connection that lasted", async () => {
    const ada = await login("1001");
    const pauseAfterDrop = async (connects: number) => {
      await until(() => expect(ada.recorder.connects).toBe(connects));
      await connected(ada.conn);
      await server.control("close", { userID: "1001" });
      await until(() => expect(ada.recorder.count("readMessage err")).toBe(connects));
      // Either reconnected at once, or one reconnect pause waits.
      await until(() =>
        expect(
          ada.recorder.connects > connects || clock.pendingDelays().some((delay) => delay < 10_000),
        ).toBe(true),
      );
      const pause = clock.pendingDelays().find((delay) => delay < 10_000) ?? 0;
      await clock.advance(pause);
      return pause;
    };
    const pauses = [];
    for (let connects = 1; connects <= 4; connects++) pauses.push(await pauseAfterDrop(connects));
    expect(pauses).toEqual([0, 1000, 2000, 3000]);
    // This one stays up past the settling time: its drop reconnects at once and starts the pauses over.
    await until(() => expect(ada.recorder.connects).toBe(5));
    await clock.advance(24_000);
    expect([await pauseAfterDrop(5), await pauseAfterDrop(6)]).toEqual([0, 1000]);
  });

  it.each<[string, number, Record<string, unknown>, string, number]>([
    [
      "a push over 1 MiB: the socket is given up, but the pull is not told its answer was too large",
      1_500_000,
      { reqIdentifier: 2001 },
      "conn has closed",
      2,
    ],
    [
      "a frame over 1 MiB with the pull's identifier but another waiter key: a read error as well",
      1_500_000,
      { reqIdentifier: WsPullMsgBySeqList, msgIncr: "1001_42" },
      "conn has closed",
      2,
    ],
    [
      "a message over the answer limit: the waiting pull is told its answer was too large, and the connection stays",
      4_300_000,
      { reqIdentifier: 2001 },
      "read limit exceeded",
      1,
    ],
  ])("while a pull waits, %s", async (_name, size, frame, failure, connects) => {
    const { ada, pending } = await pullLeftWaiting();
    const data = randomBytes(size).toString("base64");
    await server.control("frame", { userID: "1001", ...frame, data });
    expect(await pending).toMatchObject({ ok: false, error: { msg: failure } });
    const readError = ada.recorder.lines.find((line) => line.msg === "readMessage err")?.fields;
    expect(readError).toEqual(connects > 1 ? { error: "read limit exceeded" } : undefined);
    await until(() => expect(ada.recorder.connects).toBe(connects));
    await connected(ada.conn);
    expect((await newestSeqs(ada.conn)).ok).toBe(true);
    expect(ada.recorder.connects).toBe(connects);
  });

  // The memory it costs is measured by `npm run bench:bomb -w @zelquin/core`.
  it("stops a frame of 1 MiB inflating to 1,000 MiB at the bound as 10201, tells the waiting pull its answer was too large, and reconnects", async () => {
    const bomb = await gzipBomb(1000);
    expect(bomb.length).toBeLessThan(1_048_576);
    const { ada, pending } = await pullLeftWaiting();
    await server.control("frame", { userID: "1001", raw: bomb.toString("base64") });
    expect(await pending).toMatchObject({ ok: false, error: { msg: "read limit exceeded" } });
    expect(ada.recorder.lines.find((line) => line.msg === "DeCompress failed")?.fields).toEqual({
      error: "inflated beyond the limit",
    });
    expect(
      ada.recorder.lines.find((line) => line.msg === "incoming frame refused, reconnecting")?.fields,
    ).toEqual({ error: "10201 Message decompression failed inflated beyond the limit" });
    await stepUntilConnected(ada.conn, 3);
    await connected(ada.conn);
    expect((await newestSeqs(ada.conn)).ok).toBe(true);
  });

  it("ends the reader on a kick-off with one event and a logout", async () => {
    const ada = await login("1001");
    await connected(ada.conn);
    await server.control("kick", { userID: "1001" });
    await until(() => expect(ada.recorder.count("readPump closed")).toBe(1));
    await clock.advance(30_000);
    expect(ada.recorder.events.filter((event) => event === "OnKickedOffline")).toHaveLength(1);
    expect(ada.recorder.logouts).toBe(1);
    expect((await server.stats()).attempts).toBe(1);
  });

  it("reconnects at once after the socket breaks, failing the waiters of the old one", async () => {
    const ada = await login("1001");
    await connected(ada.conn);
    await server.control("answer", { target: WsGetNewestSeq, action: "drop" });
    const pending = newestSeqs(ada.conn);
    await written(2);
    await server.control("close", { userID: "1001" });
    expect(await pending).toMatchObject({ ok: false, error: { code: 10000, msg: "conn has closed" } });
    await until(() => expect(ada.recorder.connects).toBe(2));
    expect(ada.recorder.count("readMessage err")).toBe(1);
  });

  it("stops within the limit at logout", async () => {
    const ada = await login("1001");
    await connected(ada.conn);
    running.splice(0);
    ada.cancel();
    expect(await ada.conn.Stop()).toBe(true);
    expect(ada.recorder.count("heartbeat done sdk logout.....")).toBe(1);
  });
});

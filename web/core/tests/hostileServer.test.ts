// A server that fails or lies, as a whole core meets it. A connection that stops carrying anything, told
// to nobody (a NAT or proxy that lost its state, a laptop waking on another network): the core notices,
// reconnects, and the sync brings what it missed. Answers to the sync that are wrong, by mistake or on
// purpose: the core keeps only what it asked for, one message per seq, and its synced seqs follow what
// really arrived.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeClock, systemClock } from "../src/connection/clock.ts";
import { WsGetNewestSeq, WsPullMsgBySeqList } from "../src/connection/frames.ts";
import { GetMaxSeqResp, PullMessageBySeqsResp, type MsgData } from "../src/connection/messages.ts";
import { StatusConnected } from "../src/connection/longConn.ts";
import { encodeProto } from "../src/connection/protobuf.ts";
import { eventsNamed, loggedInCore, until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { textMsg } from "./helpers/wire.ts";

let server: ImDevServer;
let test: TestCore | undefined;
beforeEach(async () => (server = await startImDevServer()));
afterEach(async () => {
  await test?.close();
  test = undefined;
  await server.close();
});

const conversationID = "si_1001_1002";

/** A text from 1002 to 1001 sent through the server (stored there, pushed to 1001). */
const send = (clientMsgID: string, text: string) =>
  server.control("push", {
    msg: {
      sendID: "1002",
      recvID: "1001",
      clientMsgID,
      contentType: 101,
      content: JSON.stringify({ content: text }),
    },
  });

/** The next answer to `target` carries these bytes instead of the server's own. */
const forge = (target: number, data: Uint8Array) =>
  server.control("answer", { target, action: "forge", data: Buffer.from(data).toString("base64") });

const wire = (clientMsgID: string, seq: number, text: string, from = "1002"): MsgData => ({
  ...textMsg(from, "1001", clientMsgID, text),
  seq,
});

/** The stored texts of these messages, by client message id. */
async function texts(core: TestCore, conversation: string, clientMsgIDs: string[]) {
  const found = JSON.parse(
    await core.call<string>(
      "findMessageList",
      JSON.stringify([{ conversationID: conversation, clientMsgIDList: clientMsgIDs }]),
    ),
  ) as {
    findResultItems: Array<{ messageList: Array<{ clientMsgID: string; textElem?: { content: string } }> }>;
  };
  return Object.fromEntries(
    found.findResultItems
      .flatMap((item) => item.messageList)
      .map((msg) => [msg.clientMsgID, msg.textElem?.content]),
  );
}

async function ready(): Promise<TestCore> {
  const core = await loggedInCore(server, "1001", { clock: systemClock });
  test = core;
  await until(() => expect(eventsNamed(core, "OnSyncServerFinish").length).toBeGreaterThan(0));
  return core;
}

const syncer = (core: TestCore) => {
  const session = core.core.session;
  if (!session) throw new Error("not logged in");
  return session.syncer;
};

describe("a connection gone silent", () => {
  it("is dropped and opened again, and a message sent meanwhile is stored within 45 s of the silence", async () => {
    const clock = new FakeClock();
    const core = await loggedInCore(server, "1001", { clock });
    test = core;
    await until(() => expect(eventsNamed(core, "OnSyncServerFinish")).toHaveLength(1));
    await server.control("silence", { userID: "1001" });
    const silentSince = clock.now();
    await send("missed", "sent while silent");
    // Nothing arrives for a heartbeat period; the question asked then goes unanswered for the limit.
    await clock.advance(24_000);
    // Written: its own limit and its answer wait run.
    await until(() =>
      expect(clock.pendingDelays().filter((delay) => delay === 10_000).length).toBeGreaterThanOrEqual(2),
    );
    await clock.advance(10_000);
    await until(() => expect(eventsNamed(core, "OnConnectSuccess")).toHaveLength(2));
    await until(async () =>
      expect(await texts(core, conversationID, ["missed"])).toEqual({ missed: "sent while silent" }),
    );
    expect(clock.now() - silentSince).toBeLessThanOrEqual(45_000);
    expect(core.core.session?.conn.GetConnectionStatus()).toBe(StatusConnected);
  });
});

describe("pull answers held to what was asked", () => {
  it("keeps only the asked conversation's messages inside the window, one per seq, and never rewrites a stored one", async () => {
    const core = await ready();
    await send("m1", "one");
    await send("m2", "two");
    await until(async () =>
      expect(await texts(core, conversationID, ["m1", "m2"])).toEqual({ m1: "one", m2: "two" }),
    );
    // The next push finds seqs 1 to 3 unsynced and pulls them; the answer is forged.
    syncer(core).setSyncedSeq(conversationID, 0);
    await forge(
      WsPullMsgBySeqList,
      encodeProto(PullMessageBySeqsResp, {
        msgs: {
          [conversationID]: {
            Msgs: [
              wire("m1", 1, "rewritten"),
              wire("claims-2", 2, "at a seq m2 holds"),
              wire("m3", 3, "three"),
              wire("claims-3", 3, "at the seq of m3"),
              wire("beyond", 9, "outside the window"),
            ],
            isEnd: true,
            endSeq: 1,
          },
          si_1001_1003: { Msgs: [wire("unasked", 1, "not asked for", "1003")], isEnd: true, endSeq: 1 },
        },
        notificationMsgs: {},
      }),
    );
    await send("m3", "three");
    await until(async () => expect((await texts(core, conversationID, ["m3"])).m3).toBe("three"));
    expect(await texts(core, conversationID, ["m1", "m2", "m3", "claims-2", "claims-3", "beyond"])).toEqual({
      m1: "one",
      m2: "two",
      m3: "three",
    });
    expect(await texts(core, "si_1001_1003", ["unasked"])).toEqual({});
    // Stored first, then the syncer moves on.
    await until(() => expect(syncer(core).syncedSeq(conversationID)).toBe(3));
  });

  it.each([
    [
      "2^53, which a number cannot hold exactly: the answer fails as a bad one",
      2 ** 53,
      "OnSyncServerFailed",
    ],
    ["2^53 - 1, where nothing is: the synced seq stays at what arrived", 2 ** 53 - 1, "OnSyncServerFinish"],
  ])("a newest seq of %s, and the next message is stored", async (_name, newest, outcome) => {
    const core = await ready();
    await send("m1", "one");
    await until(async () => expect(await texts(core, conversationID, ["m1"])).toEqual({ m1: "one" }));
    await forge(
      WsGetNewestSeq,
      encodeProto(GetMaxSeqResp, { maxSeqs: { [conversationID]: newest }, minSeqs: {} }),
    );
    const before = eventsNamed(core, outcome).length;
    core.core.session?.requestSync();
    await until(() => expect(eventsNamed(core, outcome).length).toBe(before + 1));
    expect(syncer(core).syncedSeq(conversationID)).toBe(1);
    await send("m2", "two");
    await until(async () => expect(await texts(core, conversationID, ["m2"])).toEqual({ m2: "two" }));
    await until(() => expect(syncer(core).syncedSeq(conversationID)).toBe(2));
  });
});

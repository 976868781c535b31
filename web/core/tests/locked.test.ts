// Locked messages with real engines against the devserver: a device added after a message asks its
// author to send it again, the author serves it, and the locked row opens.
import { describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { until } from "./helpers/core.ts";
import type { MsgData } from "../src/connection/messages.ts";
import { lockedContent } from "../src/e2ee/ordered.ts";
import { ResendStore, serveResends } from "../src/e2ee/resends.ts";
import { RETRY_WAITS_MS, retryWait, SERVICE_TICK_MS } from "../src/e2ee/manager.ts";
import { repairLockedMessages } from "../src/e2ee/locked.ts";
import { ErrNetwork, ImError } from "../src/connection/errors.ts";
import { write } from "../src/e2ee/ordered.ts";
import { keyFor } from "../src/e2ee/keyGroups/keyGroups.ts";
import type { GroupContext } from "../src/e2ee/conversations.ts";
import {
  askAgain,
  deviceFleet,
  drive,
  passShortTimers,
  runService,
  sealText,
  testMessage,
  type TestDevice,
} from "./helpers/e2eeDevice.ts";
import { receiveRows, textRow, withRows as rowsOf, type RowDevice } from "./helpers/rows.ts";

const clock = new FakeClock();
const fleet = deviceFleet(clock);
const bytes = (text: string) => new TextEncoder().encode(text);
const text = (value: Uint8Array) => new TextDecoder().decode(value);
let run = 0;

/** A device with a stand-in of the IM core's rows and its callbacks. */
const withRows = async (userID: string) => rowsOf(await fleet.device(userID));
type Device = RowDevice;

/** Two users' first devices with rows, and their one-to-one conversation. */
async function pair(prefix: string) {
  run++;
  const [a, b] = [`${prefix}a${run}`, `${prefix}b${run}`];
  return { a, b, conversationID: `si_${a}_${b}`, A1: await withRows(a), B1: await withRows(b) };
}

/** The group as its owner's records read it: its other members, and when each joined. */
const ownedGroup = (owner: string, members: string[], joinedAtMS: Record<string, number>): GroupContext => ({
  SelfIsOwner: true,
  MemberUserIDs: members,
  OwnerUserID: owner,
  JoinedAtMS: joinedAtMS,
  EncryptedMarker: false,
});

async function send(
  from: TestDevice,
  peer: string,
  conversationID: string,
  clientMsgID: string,
  words: string,
) {
  const sealed = await sealText(clock, from, peer, conversationID, clientMsgID, words);
  return testMessage({
    sendID: from.userID,
    clientMsgID,
    content: sealed.content,
    sendTime: clock.now(),
  });
}

/** Receives a batch and stores its rows as the IM core would. */
const receive = (to: Device, conversationID: string, messages: MsgData[], ctx = to.ctx) =>
  receiveRows(clock, to, conversationID, messages, ctx);

const pending = async (device: TestDevice) => {
  const got = await device.base.resendPending(device.ctx, { deviceID: device.deviceID, limit: 200 });
  if (!got.ok) throw new Error(got.error.text);
  return got.value.map((view) => [view.clientMsgID, view.requesterDeviceID]);
};

/** Makes a group of the owner and the members on the server; answers its id and conversation. */
async function groupOn(owner: string, members: string[], groupID: string) {
  const server = fleet.server();
  const created = await fetch(`${server.url}/group/create_group`, {
    method: "POST",
    headers: { token: await server.token(owner), operationID: "op", "content-type": "application/json" },
    body: JSON.stringify({ groupInfo: { groupID, groupName: "g" }, memberUserIDs: members }),
  });
  expect(((await created.json()) as { errCode: number }).errCode).toBe(0);
  return { groupID, conversationID: `sg_${groupID}` };
}

/** The author seals a group text as its records read the group (which it reads from then on), and keeps its row. */
async function sealInGroup(
  author: Device,
  conversationID: string,
  group: GroupContext,
  words: string,
  sentAt: number,
) {
  author.manager.hooks.resolveGroup = async () => group;
  const sealed = await drive(
    clock,
    author.manager.EncryptForGroup(author.ctx, conversationID, group, "m1", 101, bytes(words)),
  );
  expect(sealed).toMatchObject({ ok: true, value: { encrypted: true } });
  author.rows.set("m1", textRow(author.userID, words, sentAt));
}

/** Moves the clock to the author's next look at what its service left; answers once nothing is pending. */
const nextLook = async (author: TestDevice) => {
  await clock.advance(5_000);
  await until(async () => expect(await pending(author)).toEqual([]));
};

describe("resend and redelivery", () => {
  it("a device added after a message asks, the author serves once for two such devices, the rows open and the carriers stay hidden", async () => {
    run++;
    const [a, b] = [`ra${run}`, `rb${run}`];
    const conversationID = `si_${a}_${b}`;
    const A1 = await withRows(a);
    const B1 = await withRows(b);
    const m1 = await send(A1, b, conversationID, "m1", "before you came");
    A1.rows.set("m1", textRow(a, "before you came", m1.sendTime));
    // A row of b's words stored on A1: a request naming it is never served by A1.
    A1.rows.set("mb", textRow(b, "b's words", m1.sendTime));
    await receive(B1, conversationID, [{ ...m1 }]);
    expect(B1.rows.get("m1")?.content).toBe("before you came");

    const B2 = await withRows(b);
    const B3 = await withRows(b);
    await clock.advance(3_000);
    const m2 = await send(A1, b, conversationID, "m2", "after");
    for (const late of [B2, B3]) {
      await receive(late, conversationID, [{ ...m1 }, { ...m2 }]);
      expect([late.rows.get("m1")?.content, late.rows.get("m2")?.content]).toEqual([
        text(lockedContent("resend")),
        "after",
      ]);
      expect(late.manager.resends.get(conversationID, "m1")).toMatchObject({ a });
      await drive(clock, late.manager.syncConversation(late.ctx, conversationID));
      expect(late.manager.resends.get(conversationID, "m1")?.k).toBe(clock.now());
    }
    // Wants come back from their file after a restart.
    const reloaded = new ResendStore(B2.manager.deps.files, B2.manager.resends.path, clock);
    expect(reloaded.get(conversationID, "m1")?.k).toBe(clock.now());
    const asked = await askAgain(B2, conversationID, a, "mb");
    expect(asked.ok).toBe(true);

    await drive(clock, serveResends(A1.manager, A1.ctx));
    expect(A1.outbox).toHaveLength(1);
    expect(await pending(A1)).toEqual([["mb", B2.deviceID]]);

    const carrier = testMessage({
      sendID: a,
      clientMsgID: "c1",
      content: A1.outbox[0]!.content,
      sendTime: clock.now(),
    });
    for (const late of [B2, B3]) {
      await receive(late, conversationID, [{ ...carrier }]);
      expect(late.rows.get("m1")?.content).toBe("before you came");
      expect(late.rows.get("c1")).toMatchObject({ status: 4, content: '{"content":"🔒 Encrypted message"}' });
      expect(late.manager.resends.get(conversationID, "m1")).toBeUndefined();
    }
  });

  it("a redelivery from a third party leaves the row locked and its entries in place; one that came before its row is written at the next insertion", async () => {
    run++;
    const [a, b] = [`ta${run}`, `tb${run}`];
    const conversationID = `si_${a}_${b}`;
    const B1 = await withRows(b);
    B1.rows.set("m1", textRow(a, text(lockedContent("resend")), 1));
    B1.manager.resends.want(conversationID, "m1", a, 1);
    B1.manager.pendingMsgs.add(
      conversationID,
      "m1",
      a,
      101,
      2,
      1,
      bytes('{"zqE2EE":1,"v":2,"payload":"AQ=="}'),
    );
    const { write } = await import("../src/e2ee/ordered.ts");
    await write(B1.manager, B1.ctx, conversationID, {
      ClientMsgID: "m1",
      ContentType: 101,
      Content: bytes('{"content":"forged"}'),
      Carrier: "",
      Sender: "mallory",
    });
    expect(B1.rows.get("m1")?.content).toBe(text(lockedContent("resend")));
    expect(B1.manager.resends.get(conversationID, "m1")).toBeDefined();
    expect(B1.manager.pendingMsgs.get(conversationID, "m1")).toBeDefined();

    // A recovery whose row is not stored yet is written at the conversation's next insertion.
    const early = {
      ClientMsgID: "m5",
      ContentType: 101,
      Content: bytes('{"content":"early"}'),
      Carrier: "",
      Sender: a,
    };
    B1.manager.resends.want(conversationID, "m5", a, 1);
    await write(B1.manager, B1.ctx, conversationID, early);
    expect(B1.manager.unwritten.get(conversationID)?.has("m5")).toBe(true);
    B1.rows.set("m5", textRow(a, text(lockedContent("resend")), 1));
    await B1.manager.BatchInserted(B1.ctx, conversationID);
    expect([B1.rows.get("m5")?.content, B1.manager.resends.get(conversationID, "m5")]).toEqual([
      '{"content":"early"}',
      undefined,
    ]);
  });

  it("files 450 due wants, one opened meanwhile, as 200, 200 and 49; drops the want of the opened one; and a failed request ends the run with the rest of that author's unasked", async () => {
    run++;
    const [a, b] = [`fa${run}`, `fb${run}`];
    const conversationID = `si_${a}_${b}`;
    const A1 = await withRows(a);
    const B1 = await withRows(b);
    await receive(B1, conversationID, [await send(A1, b, conversationID, "m0", "key")]);
    const sizes: number[] = [];
    B1.overrides.resendRequest = async (_ctx, req) => {
      sizes.push(req.items.length);
      return sizes.length === 4
        ? { ok: false, error: { text: "down" } as never }
        : { ok: true, value: undefined };
    };
    for (let i = 0; i < 450; i++) B1.manager.resends.want(conversationID, `w${i}`, a, 1_000 + i);
    B1.rows.set("w0", textRow(a, "opened meanwhile", 1_000));
    await drive(clock, B1.manager.syncConversation(B1.ctx, conversationID));
    expect(sizes).toEqual([200, 200, 49]);
    expect(B1.manager.resends.get(conversationID, "w0")).toBeUndefined();
    B1.manager.resends.want(conversationID, "late", a, 5_000);
    await drive(clock, B1.manager.syncConversation(B1.ctx, conversationID));
    expect(sizes).toEqual([200, 200, 49, 1]);
    expect(B1.logs.some((line) => line.msg === "e2ee resend request failed; asked again later")).toBe(true);
    expect(B1.manager.resends.get(conversationID, "late")?.k).toBeUndefined();
    // A request the server refuses for one author (one who left) does not hold back another's.
    B1.overrides.resendRequest = async (_ctx, req) =>
      req.items.some((item) => item.authorUserID === "gone")
        ? { ok: false, error: { text: "ArgsError items" } as never }
        : { ok: true, value: undefined };
    B1.manager.resends.want(conversationID, "from-gone", "gone", 6_000);
    B1.manager.resends.want(conversationID, "from-a", a, 6_001);
    await drive(clock, B1.manager.syncConversation(B1.ctx, conversationID));
    expect([
      B1.manager.resends.get(conversationID, "from-gone")?.k,
      B1.manager.resends.get(conversationID, "from-a")?.k,
    ]).toEqual([undefined, clock.now()]);
  });

  it("answers the status of a locked and an open row, and re-marks a 31-day-old message it cannot open as unavailable", async () => {
    run++;
    const [a, b] = [`sa${run}`, `sb${run}`];
    const conversationID = `si_${a}_${b}`;
    const A1 = await withRows(a);
    const B1 = await withRows(b);
    await receive(B1, conversationID, [await send(A1, b, conversationID, "m0", "key")]);
    const old = await send(A1, b, conversationID, "m1", "old");
    old.sendTime = clock.now() - 31 * 86_400_000;
    const B2 = await withRows(b);
    // A batch whose hand-over time is nearly spent fetches nothing: the message stays syncing, kept pending.
    const [hurried, cancel] = B2.ctx.withTimeout(clock, 1_000);
    await receive(B2, conversationID, [{ ...old }], hurried);
    cancel();
    expect(B2.rows.get("m1")?.content).toBe(text(lockedContent("syncing")));
    const locked = await B2.manager.MessageStatus(conversationID, "m1", B2.rows.get("m1")!.content);
    expect(JSON.stringify(locked)).toMatch(
      /^{"state":"syncing","generation":1,"step":1,"fingerprint":"[0-9a-f]+","heldGeneration":0,"heldStep":0}$/,
    );
    await clock.advance(3_000);
    await send(A1, b, conversationID, "m2", "adds B2");
    await drive(clock, B2.manager.syncConversation(B2.ctx, conversationID));
    expect(B2.manager.pendingMsgs.get(conversationID, "m1")).toBeUndefined();
    expect(B2.rows.get("m1")?.content).toBe(text(lockedContent("unavailable")));
    const open = await B1.manager.MessageStatus(conversationID, "m0", '{"content":"key"}');
    expect(JSON.stringify(open)).toMatch(
      /^{"state":"open","heldGeneration":1,"heldStep":1,"heldFingerprint":"[0-9a-f]+","enteredAt":1}$/,
    );
  });

  it("in a group serves a member who joined before the message, declines one who joined after, and leaves an unknown requester pending", async () => {
    run++;
    const [a, b, c, d] = [`ga${run}`, `gb${run}`, `gc${run}`, `gd${run}`];
    const { groupID, conversationID } = await groupOn(a, [b, c, d], `grp${run}`);
    // C and D register after the message, so the key group that sealed it holds A's and B's devices
    // only: a redelivery under it reaches no one who joined later.
    const [A1, B1] = [await withRows(a), await withRows(b)];
    const sentAt = clock.now();
    const group = ownedGroup(a, [b, c, d], { [a]: sentAt - 10, [b]: sentAt - 10, [c]: sentAt + 10 });
    await sealInGroup(A1, conversationID, group, "hi", sentAt);
    const [C1, D1] = [await withRows(c), await withRows(d)];
    for (const asker of [B1, C1, D1])
      expect((await askAgain(asker, conversationID, a, "m1", groupID)).ok).toBe(true);
    await drive(clock, serveResends(A1.manager, A1.ctx));
    expect(A1.outbox).toHaveLength(1);
    expect(await pending(A1)).toEqual([["m1", D1.deviceID]]);
    const carrier = testMessage({
      sendID: a,
      clientMsgID: "c1",
      sessionType: 3,
      groupID,
      content: A1.outbox[0]!.content,
      sendTime: clock.now(),
    });
    B1.rows.set("m1", textRow(a, text(lockedContent("resend")), sentAt));
    await receive(B1, conversationID, [carrier]);
    expect(B1.rows.get("m1")?.content).toBe("hi");
  });

  it("a third device signing in late opens every message it is entitled to after one sync and one resend pass; the rest show joined, no carrier shows", async () => {
    run++;
    const [a, b] = [`xa${run}`, `xb${run}`];
    const direct = `si_${a}_${b}`;
    const { groupID, conversationID: grouped } = await groupOn(a, [b], `xg${run}`);
    const A1 = await withRows(a);
    const B1 = await withRows(b);
    const group = ownedGroup(a, [b], { [a]: 1, [b]: 1 });
    const toGroup = async (clientMsgID: string, words: string) => {
      const sealed = await drive(
        clock,
        A1.manager.EncryptForGroup(A1.ctx, grouped, group, clientMsgID, 101, bytes(words)),
      );
      if (!sealed.ok) throw new Error(sealed.error.text);
      A1.rows.set(clientMsgID, textRow(a, words, clock.now()));
      return testMessage({
        sendID: a,
        clientMsgID,
        sessionType: 3,
        groupID,
        content: sealed.value.content,
        sendTime: clock.now(),
      });
    };
    const own = (device: Device, message: MsgData, words: string) =>
      device.rows.set(message.clientMsgID, textRow(device.userID, words, message.sendTime));
    const before = [await send(A1, b, direct, "d1", "from a"), await send(B1, a, direct, "d2", "from b")];
    own(A1, before[0]!, "from a");
    own(B1, before[1]!, "from b");
    const g0 = await toGroup("g0", "before b joined");
    group.JoinedAtMS[b] = g0.sendTime + 5;
    await clock.advance(10);
    const g1 = await toGroup("g1", "after b joined");

    const B2 = await withRows(b);
    for (const device of [A1, B1, B2]) device.manager.hooks.resolveGroup = async () => group;
    await clock.advance(3_000);
    const after = [await send(A1, b, direct, "d3", "adds B2"), await toGroup("g2", "adds B2 here too")];
    await receive(
      B2,
      direct,
      [...before, after[0]!].map((message) => ({ ...message })),
    );
    await receive(
      B2,
      grouped,
      [g0, g1, after[1]!].map((message) => ({ ...message })),
    );
    for (const conversationID of [direct, grouped])
      await drive(clock, B2.manager.syncConversation(B2.ctx, conversationID));
    // A restart between asking and serving: the wants come back from their file.
    const reloaded = new ResendStore(B2.manager.deps.files, B2.manager.resends.path, clock);
    expect([
      reloaded.due(direct, clock.now() + 21_600_000),
      reloaded.due(grouped, clock.now() + 21_600_000),
    ]).toEqual([
      [
        { clientMsgID: "d1", authorUserID: a },
        { clientMsgID: "d2", authorUserID: b },
      ],
      [{ clientMsgID: "g1", authorUserID: a }],
    ]);

    for (const author of [A1, B1]) await drive(clock, serveResends(author.manager, author.ctx));
    const carriers = [...A1.outbox, ...B1.outbox].map((sent, i) =>
      testMessage({
        sendID: A1.outbox.includes(sent) ? a : b,
        clientMsgID: `carrier${i}`,
        ...(sent.conversationID === grouped ? { sessionType: 3, groupID } : {}),
        content: sent.content,
        sendTime: clock.now(),
      }),
    );
    for (const carrier of carriers)
      await receive(B2, carrier.sessionType === 3 ? grouped : direct, [carrier]);
    const shown = (id: string) => B2.rows.get(id)?.content;
    expect(["d1", "d2", "d3", "g0", "g1", "g2"].map(shown)).toEqual([
      "from a",
      "from b",
      "adds B2",
      text(lockedContent("joined")),
      "after b joined",
      "adds B2 here too",
    ]);
    expect(carriers.map((carrier) => B2.rows.get(carrier.clientMsgID)?.status)).toEqual([4, 4, 4]);
    expect([B2.manager.resends.conversations(), B2.manager.pendingMsgs.conversations()]).toEqual([[], []]);
  });

  it("serves a requester device only once it is in the key the author seals under: until then its request stays pending and nothing is sent", async () => {
    run++;
    const [a, b] = [`ka${run}`, `kb${run}`];
    const conversationID = `si_${a}_${b}`;
    const A1 = await withRows(a);
    await withRows(b);
    const m1 = await send(A1, b, conversationID, "m1", "one");
    A1.rows.set("m1", textRow(a, "one", m1.sendTime));
    // B's second device registers after the key was made, and asks before anything brought it in.
    const B2 = await withRows(b);
    const asked = await askAgain(B2, conversationID, a, "m1");
    expect(asked.ok).toBe(true);
    await drive(clock, serveResends(A1.manager, A1.ctx));
    expect({ sent: A1.outbox.length, pending: await pending(A1) }).toEqual({
      sent: 0,
      pending: [["m1", B2.deviceID]],
    });
    // A's next message brings B2 into the key: the request is served then.
    await clock.advance(3_000);
    await send(A1, b, conversationID, "m2", "two");
    await drive(clock, serveResends(A1.manager, A1.ctx));
    expect({ sent: A1.outbox.length, pending: await pending(A1) }).toEqual({ sent: 1, pending: [] });
  });

  it.each([
    ["its own send commits the device in", "send"],
    ["a sync after another member's change brings the device in", "sync"],
    [
      "the notice of another member's change that brought the device in comes after a message read at it",
      "read",
    ],
  ] as const)(
    "a request left for its requester's device is served at once when %s, with no time passing",
    async (_name, how) => {
      const { a, b, conversationID, A1, B1 } = await pair("w");
      const m1 = await send(A1, b, conversationID, "m1", "one");
      A1.rows.set("m1", textRow(a, "one", m1.sendTime));
      await receive(B1, conversationID, [{ ...m1 }]);
      // B's second device asks before anything brought it into the key.
      const B2 = await withRows(b);
      expect((await askAgain(B2, conversationID, a, "m1")).ok).toBe(true);
      // The service's first run is over once it is started: it left the request pending.
      const stop = await runService(A1);
      expect({ sent: A1.outbox.length, pending: await pending(A1) }).toEqual({
        sent: 0,
        pending: [["m1", B2.deviceID]],
      });
      const startedAt = clock.now();
      await clock.advance(3_000);
      if (how === "send") await send(A1, b, conversationID, "m2", "two");
      else {
        const b1 = await send(B1, a, conversationID, "b1", "from b");
        // Reading B's message moves A's copy to the change's step: the notice finds it there already.
        if (how === "read") {
          await receive(A1, conversationID, [b1]);
          expect(A1.rows.get("b1")?.content).toBe("from b");
        }
        const step = await B1.manager.keyGroups.epoch(keyFor(conversationID, 1).groupID);
        await A1.manager.HandleNotice(
          A1.ctx,
          "e2ee.group",
          JSON.stringify({ conversationID, generation: 1, step }),
        );
      }
      await until(async () => expect(await pending(A1)).toEqual([]));
      expect({ sent: A1.outbox.length, waited: clock.now() - startedAt }).toEqual({ sent: 1, waited: 3_000 });
      await stop();
    },
  );

  it("a request left because its message is not readable here yet is served as soon as it opens here, with no time passing", async () => {
    const { a, b, conversationID, A1, B1 } = await pair("o");
    const m1 = await send(A1, b, conversationID, "m1", "one");
    // A's second device comes in after m1: it holds the key but not m1's words.
    const A2 = await withRows(a);
    await clock.advance(3_000);
    const m2 = await send(A1, b, conversationID, "m2", "two");
    await receive(A2, conversationID, [{ ...m1 }, { ...m2 }]);
    expect([A2.rows.get("m1")?.content, A2.rows.get("m2")?.content]).toEqual([
      text(lockedContent("resend")),
      "two",
    ]);
    expect((await askAgain(B1, conversationID, a, "m1")).ok).toBe(true);
    const stop = await runService(A2);
    expect(A2.outbox).toHaveLength(0);
    const startedAt = clock.now();
    // m1 opens on A2 (sent again by A1).
    await write(A2.manager, A2.ctx, conversationID, {
      ClientMsgID: "m1",
      ContentType: 101,
      Content: bytes("one"),
      Carrier: "",
      Sender: a,
    });
    await until(async () => expect(await pending(A2)).not.toContainEqual(["m1", B1.deviceID]));
    expect({ sent: A2.outbox.length, waited: clock.now() - startedAt }).toEqual({ sent: 1, waited: 0 });
    await stop();
  });

  it.each([
    ["the group's records did not know the requester's membership yet", "membership"],
    ["the directory did not answer the read of the requests", "directory"],
    ["the directory did not take the report of its serving (sent once all the same)", "report"],
  ] as const)(
    "a request left because %s is served at the next look, 5 s on, with nothing else happening",
    async (_name, why) => {
      run++;
      const [a, b] = [`la${run}`, `lb${run}`];
      const { groupID, conversationID } = await groupOn(a, [b], `lg${run}`);
      const [A1, B1] = [await withRows(a), await withRows(b)];
      const group = ownedGroup(a, [b], { [a]: 1 });
      await sealInGroup(A1, conversationID, group, "hi", clock.now());
      expect((await askAgain(B1, conversationID, a, "m1", groupID)).ok).toBe(true);
      // The first run cannot decide: B's membership is not known yet, or the directory fails once.
      const failOnce = <T>(base: T) => {
        let failed = false;
        return (async (...args: unknown[]) => {
          if (failed) return (base as (...all: unknown[]) => unknown)(...args);
          failed = true;
          return { ok: false, error: ImError.plain("network error") };
        }) as T;
      };
      if (why !== "membership") group.JoinedAtMS[b] = 1;
      if (why === "directory") A1.overrides.resendPending = failOnce(A1.base.resendPending);
      if (why === "report") A1.overrides.resendDone = failOnce(A1.base.resendDone);
      const stop = await runService(A1);
      expect(A1.outbox).toHaveLength(why === "report" ? 1 : 0);
      group.JoinedAtMS[b] = 1;
      await nextLook(A1);
      expect(A1.outbox).toHaveLength(1);
      await stop();
    },
  );

  /** A asked for m1 by B, its directory's read of the requests getting no answer until `answer()`. */
  const askedWhileDirectoryDown = async (prefix: string) => {
    const { a, conversationID, A1, B1 } = await pair(prefix);
    const m1 = await send(A1, B1.userID, conversationID, "m1", "one");
    A1.rows.set("m1", textRow(a, "one", m1.sendTime));
    expect((await askAgain(B1, conversationID, a, "m1")).ok).toBe(true);
    let down = true;
    A1.overrides.resendPending = async (ctx, request) =>
      down
        ? { ok: false, error: new ImError(ErrNetwork, "Network error") }
        : A1.base.resendPending(ctx, request);
    return { A1, answer: () => (down = false) };
  };

  it("a run the directory did not answer, its link down, is served again as soon as the link is back, before any look", async () => {
    const { A1, answer } = await askedWhileDirectoryDown("k");
    const stop = await runService(A1);
    expect(A1.outbox).toHaveLength(0);
    const backAt = clock.now();
    answer();
    A1.manager.linkBack();
    await until(async () => expect(await pending(A1)).toEqual([]));
    expect({ sent: A1.outbox.length, waited: clock.now() - backAt }).toEqual({ sent: 1, waited: 0 });
    await stop();
  });

  it("a directory that does not answer the read of the requests is tried again at the service's back-off (5 s, 15 s, 30 s .. 5 min), not only at the seven looks at what serving left, and serves before the service's tick", async () => {
    const { A1, answer } = await askedWhileDirectoryDown("w");
    // The service's waits that are already due pass as they are set, as they would at once.
    const stopPassing = passShortTimers(clock);
    const stop = await runService(A1);
    const startedAt = clock.now();
    // Tried again 5, 15, 30, 60, 120 and 300 s on (530 s in all), each try arming the next; the looks
    // come in between.
    for (let tries = 0; tries <= RETRY_WAITS_MS.length; tries++) {
      await until(() => expect(clock.pendingDelays()).toContain(retryWait(tries)));
      // The directory answers again: at the latest the next try, 300 s on, serves.
      if (tries === RETRY_WAITS_MS.length) answer();
      await clock.advance(retryWait(tries));
    }
    await until(async () => expect(await pending(A1)).toEqual([]));
    expect({ sent: A1.outbox.length, beforeTick: clock.now() - startedAt < SERVICE_TICK_MS }).toEqual({
      sent: 1,
      beforeTick: true,
    });
    stopPassing();
    await stop();
  });

  it("a request whose redelivery could not be sent is served at the next look, 5 s on; what the run sent before it is reported at once and never sent again", async () => {
    const { a, b, conversationID, A1, B1 } = await pair("s");
    for (const id of ["m1", "m2"]) {
      const sealed = await send(A1, b, conversationID, id, id);
      A1.rows.set(id, textRow(a, id, sealed.sendTime));
    }
    expect((await askAgain(B1, conversationID, a, "m1")).ok).toBe(true);
    expect((await askAgain(B1, conversationID, a, "m2")).ok).toBe(true);
    // The link drops under the second redelivery.
    const deliver = A1.manager.hooks.sendHandshake!;
    let sends = 0;
    A1.manager.hooks.sendHandshake = async (...args) =>
      ++sends === 2 ? ImError.plain("network error") : deliver(...args);
    const stop = await runService(A1);
    expect({ pending: await pending(A1), sent: A1.outbox.length }).toEqual({
      pending: [["m2", B1.deviceID]],
      sent: 1,
    });
    await nextLook(A1);
    expect(A1.outbox).toHaveLength(2);
    await stop();
  });

  it("an asker left unanswered files again 2, then 4, then 8 minutes on, its sync asked for by a timer of its own", async () => {
    const { a, b, conversationID, A1, B1 } = await pair("u");
    await receive(B1, conversationID, [await send(A1, b, conversationID, "m0", "key")]);
    const filed: number[] = [];
    B1.overrides.resendRequest = async () => {
      filed.push(clock.now());
      return { ok: true, value: undefined };
    };
    B1.manager.resends.want(conversationID, "m1", a, clock.now());
    const stop = await runService(B1);
    await until(() => expect(filed).toHaveLength(1));
    for (const [minutes, count] of [
      [2, 2],
      [4, 3],
      [8, 4],
    ] as const) {
      await clock.advance(minutes * 60_000);
      await until(() => expect(filed).toHaveLength(count));
    }
    expect(filed.map((at) => (at - filed[0]!) / 60_000)).toEqual([0, 2, 6, 14]);
    await stop();
  });

  it("the running service serves at its start and on each resend notice, also one that comes with a sync request", async () => {
    run++;
    const [a, b] = [`na${run}`, `nb${run}`];
    const conversationID = `si_${a}_${b}`;
    const A1 = await withRows(a);
    const B1 = await withRows(b);
    const m1 = await send(A1, b, conversationID, "m1", "one");
    A1.rows.set("m1", textRow(a, "one", m1.sendTime));
    A1.rows.set("m2", textRow(a, "two", m1.sendTime));
    const ask = (clientMsgID: string) => askAgain(B1, conversationID, a, clientMsgID);
    await ask("m1");
    const [ctx, stop] = Context.background().withCancel();
    const running = A1.manager.Run(ctx);
    await until(() => expect(A1.outbox).toHaveLength(1));
    await ask("m2");
    await A1.manager.HandleNotice(A1.ctx, "e2ee.resend", "");
    await until(() => expect(A1.outbox).toHaveLength(2));
    expect(await pending(A1)).toEqual([]);
    // A sync request and a resend notice in the same turn: neither wake-up is lost.
    await ask("m3");
    A1.rows.set("m3", textRow(a, "three", m1.sendTime));
    A1.manager.kick(conversationID);
    void A1.manager.HandleNotice(A1.ctx, "e2ee.resend", "");
    await until(() => expect([A1.outbox.length, A1.manager.kicked.size]).toEqual([3, 0]));
    stop();
    expect(await running).toBeUndefined();
  });

  it("a retry asks again at once, forgets what the repair tried, and the repair skips it again until the next retry", async () => {
    run++;
    const [a, b] = [`ya${run}`, `yb${run}`];
    const conversationID = `si_${a}_${b}`;
    const A1 = await withRows(a);
    const B1 = await withRows(b);
    await receive(B1, conversationID, [await send(A1, b, conversationID, "m0", "key")]);
    const given: number[][] = [];
    B1.manager.hooks.repairLocked = async (_ctx, _conversationID, attempted) => {
      given.push([...attempted]);
      return { repaired: 1, attempted: [7] };
    };
    B1.manager.resends.want(conversationID, "m1", a, clock.now());
    B1.manager.resends.asked(conversationID, ["m1"], clock.now() - 1_000);
    await drive(clock, B1.manager.Retry(B1.ctx, conversationID));
    expect(B1.manager.resends.get(conversationID, "m1")?.k).toBe(clock.now());
    await drive(clock, repairLockedMessages(B1.manager, B1.ctx, conversationID));
    await drive(clock, B1.manager.Retry(B1.ctx, conversationID));
    expect(given).toEqual([[], [7], []]);
    expect(B1.logs.filter((line) => line.msg === "e2ee repaired stored locks")).toHaveLength(3);
  });
});

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeClock, systemClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { ImError, type Result } from "../src/connection/errors.ts";
import { silentLogger } from "../src/connection/events.ts";
import type { MsgData, PullMsgs } from "../src/connection/messages.ts";
import type { Db } from "../src/sdk/db.ts";
import { Emitter } from "../src/sdk/emitter.ts";
import { plainHooks, type MessageHooks } from "../src/sdk/hooks.ts";
import { listSend, pendingSends } from "../src/sdk/pendingSends.ts";
import { MsgStore } from "../src/sdk/store/msgStore.ts";
import { newLocalConversation, type LocalConversation } from "../src/records/index.ts";
import { WRITES_IN_FLIGHT } from "../src/sdk/writeWindow.ts";
import { handOverTo } from "../src/sdk/session.ts";
import {
  gapWindow,
  HIDDEN_PLACEHOLDER,
  MsgSyncer,
  PULL_BATCH_COUNT,
  pullSteps,
  TOO_LARGE_PLACEHOLDER,
  UNREAD_TAIL_MAX,
  type SyncRanges,
} from "../src/sdk/syncer.ts";
import { clockTimers, startDatabase } from "./helpers/core.ts";
import { emptyMsg, textMsg } from "./helpers/wire.ts";

const ctx = Context.background("sync-test");

function row(seq: number, status: number, content = '{"content":"hi"}') {
  return {
    clientMsgID: `m${seq}`,
    serverMsgID: `s${seq}`,
    sendID: "peer",
    recvID: "me",
    sessionType: 1,
    msgFrom: 100,
    contentType: 101,
    content,
    isRead: false,
    status,
    seq,
    sendTime: 1_000 + seq,
    createTime: 1_000 + seq,
  };
}

/** The conversation with the peer stored with these fields (and this read position, when one is known). */
async function storePeerConversation(db: Db, fields: Partial<LocalConversation>, hasReadSeq?: number) {
  const conversation = newLocalConversation({
    conversationID: "si_me_peer",
    conversationType: 1,
    userID: "peer",
    ...fields,
  });
  const stored = hasReadSeq === undefined ? conversation : { ...conversation, hasReadSeq };
  expect((await db.call("insertConversation", JSON.stringify(stored))).ok).toBe(true);
}

/** The database with every call's name noted; a batched read (one transaction) fails when asked. */
function notingCalls(db: Db, batchFails: boolean): { noting: Db; calls: string[] } {
  const calls: string[] = [];
  const noting = {
    call: (name: string, ...params: unknown[]) => {
      calls.push(name);
      if (batchFails && name === "runInTransaction")
        return Promise.resolve({ ok: false, error: new ImError(10001, "disk I/O error") });
      return db.call(name, ...params);
    },
    find: (name: string, ...params: unknown[]) => (calls.push(name), db.find(name, ...params)),
  } as unknown as Db;
  return { noting, calls };
}

interface Harness {
  syncer: MsgSyncer;
  pulls: Array<{ ranges: SyncRanges; num: number }>;
  hostLines: string[];
  handOvers: Array<Record<string, PullMsgs>>;
  // The ranges each hand-over counted.
  counted: Array<SyncRanges | undefined>;
  handOverError: ImError | undefined;
  // Seqs whose message is over the connection's limit: a pull whose answer holds one fails.
  tooLarge: Set<number>;
  // Conversations whose messages the server no longer holds for this user: their ranges answer empty.
  emptied: Set<string>;
  // The highest seq any answer holds: a pull above it stops short of the range asked.
  answeredUpTo: number;
  // The server's newest seqs, as request 1001 answers them.
  newest: Record<string, number>;
}

function harness(
  db: Db,
  clock: FakeClock,
  readSeqs?: (ids: string[]) => Result<Record<string, number>>,
  recount?: (conversationIDs: string[]) => Promise<void>,
): Harness {
  const state: Harness = {
    syncer: undefined as unknown as MsgSyncer,
    pulls: [],
    hostLines: [],
    handOvers: [],
    counted: [],
    handOverError: undefined,
    tooLarge: new Set(),
    emptied: new Set(),
    answeredUpTo: Infinity,
    newest: {},
  };
  state.syncer = new MsgSyncer({
    loginUserID: "me",
    db,
    clock,
    log: silentLogger,
    hostlog: (format, ...args) => {
      let index = 0;
      state.hostLines.push(format.replace(/%[sdv]/g, () => String(args[index++])));
    },
    newestSeqs: async () => ({ ok: true, value: state.newest }),
    ...(readSeqs ? { readSeqs: async (_ctx: Context, ids: string[]) => readSeqs(ids) } : {}),
    ...(recount ? { recount: (_ctx: Context, ids: string[]) => recount(ids) } : {}),
    pull: async (_ctx, ranges, num) => {
      state.pulls.push({ ranges: new Map(ranges), num });
      const msgs: Record<string, PullMsgs> = {};
      const notificationMsgs: Record<string, PullMsgs> = {};
      for (const [id, [first, last]] of ranges) {
        const seqs = state.emptied.has(id)
          ? []
          : Array.from({ length: Math.min(num, last - first + 1) }, (_, i) => last - i)
              .reverse()
              .filter((seq) => seq <= state.answeredUpTo);
        if (seqs.some((seq) => state.tooLarge.has(seq)))
          return { ok: false, error: new ImError(10000, "read limit exceeded") };
        const pulled = { Msgs: seqs.map((seq) => ({ ...emptyMsg, seq })), isEnd: true, endSeq: last };
        (id.startsWith("n_") ? notificationMsgs : msgs)[id] = pulled;
      }
      return { ok: true, value: { msgs, notificationMsgs } };
    },
    handOver: async (_ctx, msgs, _arrival, ranges) => {
      if (Object.keys(msgs).length > 0) {
        state.handOvers.push(msgs);
        state.counted.push(ranges && new Map(ranges));
      }
      return state.handOverError;
    },
  });
  return state;
}

function storeOn(
  db: Db,
  clock: FakeClock,
  hooks: MessageHooks = plainHooks,
  readSeqs?: Record<string, number>,
): MsgStore {
  const nobody = async () => ({ name: "", faceURL: "" });
  return new MsgStore({
    db,
    emitter: new Emitter(silentLogger),
    log: silentLogger,
    clock,
    hooks,
    names: { user: nobody, group: nobody, forget() {} },
    loginUserID: "me",
    ...(readSeqs ? { readSeqs: async () => ({ ok: true as const, value: readSeqs }) } : {}),
  });
}

describe("message syncer", () => {
  let database: Awaited<ReturnType<typeof startDatabase>>;
  let clock: FakeClock;
  beforeEach(async () => {
    clock = new FakeClock();
    database = await startDatabase("me", clockTimers(systemClock));
  });
  afterEach(() => database.close());
  const unreadCount = async () => {
    const found = await database.db.find<{ unreadCount: number }>("getConversation", "si_me_peer");
    return found.ok ? found.value?.unreadCount : "unreadable";
  };
  const seqsFrom = (first: number, last: number) =>
    Array.from({ length: last - first + 1 }, (_, i) => first + i);
  const peerText = (seq: number): MsgData => ({
    ...textMsg("peer", "me", `m${seq}`, "hi"),
    seq,
    sendTime: 1_000 + seq,
  });

  // The peer's messages at the seqs `fetched` (first and last) come as a sync's pull of `range` (none:
  // a new message, not a sync's batch) to a conversation not stored yet; the server's read seq is `readSeq`.
  it.each([
    ["a range from 0 whose pull kept the newest 10 of 50", [0, 50], [41, 50], 0, 50],
    ["only the seqs above the server's read seq", [11, 50], [41, 50], 20, 30],
    ["a read seq above the unfetched part", [11, 50], [41, 50], 45, 5],
    ["a pull that brought the whole range above the read seq", [41, 50], [41, 50], 40, 10],
    ["no range (not a sync's batch)", undefined, [41, 50], 0, 10],
    ["nothing fetched", [1, 50], [], 0, undefined],
  ] as const)("unread seqs a pull left out: %s", async (_name, range, fetched, readSeq, expected) => {
    const store = storeOn(database.db, clock, plainHooks, { si_me_peer: readSeq });
    const msgs = fetched.length === 0 ? [] : seqsFrom(fetched[0], fetched[1]).map((seq) => peerText(seq));
    const error = await store.store(
      ctx,
      { si_me_peer: { Msgs: msgs, isEnd: true, endSeq: fetched[0] ?? 0 } },
      range ? "offline" : "online",
      range ? new Map([["si_me_peer", range]]) : undefined,
    );
    expect(error).toBeUndefined();
    expect(await unreadCount()).toBe(expected);
  });

  it("the examined window: 50 seqs when nothing is shown, 500 otherwise, never at or below the shown seq", () => {
    expect(gapWindow(0, 1000)).toEqual([951, 1000]);
    expect(gapWindow(40, 45)).toEqual([41, 45]);
    expect(gapWindow(100, 1000)).toEqual([501, 1000]);
    expect(gapWindow(0, 10)).toEqual([1, 10]);
  });

  it.each([
    ["in one request", false],
    ["one at a time when the request fails", true],
  ])(
    "reconcile reads the newest shown seqs %s, restores a row stored hidden with the placeholder, keeps deleted rows hidden, and logs the gap",
    async (_, batchFails) => {
      const { db } = database;
      const rows = [
        ...Array.from({ length: 40 }, (_, i) => row(i + 1, 2)),
        row(42, 4, '{"content":"deleted by the user"}'),
        row(43, 4, HIDDEN_PLACEHOLDER),
      ];
      expect((await db.call("batchInsertMessageList", "si_me_peer", JSON.stringify(rows))).ok).toBe(true);
      expect((await db.call("batchInsertMessageList", "si_me_two", JSON.stringify([row(3, 2)]))).ok).toBe(
        true,
      );
      const { noting, calls } = notingCalls(db, batchFails);
      const test = harness(noting, clock);
      test.syncer.setSyncedSeq("si_me_peer", 45);
      test.syncer.setSyncedSeq("si_me_two", 3);
      test.syncer.setSyncedSeq("n_me_peer", 45);
      await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 45, si_me_two: 3, n_me_peer: 45 }, 10);
      expect(test.hostLines).toEqual([
        "reconcile si_me_peer visible=40 held=45 gap=5 restored=1 hidden-by-design=1 absent=3",
      ]);
      expect(calls.filter((name) => name === "runInTransaction")).toHaveLength(1);
      expect(calls.filter((name) => name === "getLatestActiveMessage")).toHaveLength(batchFails ? 2 : 0);
      // Only the conversation with a gap is read further.
      expect(calls.filter((name) => name === "getMessagesBySeqs")).toHaveLength(1);
      const restored = await db.call<Record<string, unknown>>("getMessage", "si_me_peer", "m43");
      expect(restored.ok && restored.value.status).toBe(2);
      const kept = await db.call<Record<string, unknown>>("getMessage", "si_me_peer", "m42");
      expect(kept.ok && kept.value.status).toBe(4);
      // Nothing new on the server: nothing pulled.
      expect(test.pulls).toEqual([]);
    },
  );

  it("a row reconcile shows again counts unread above the read position", async () => {
    const { db } = database;
    await storePeerConversation(db, { maxSeq: 45, unreadCount: 3 }, 40);
    const rows = [
      row(40, 2),
      row(42, 4, '{"content":"deleted by the user"}'),
      row(43, 4, HIDDEN_PLACEHOLDER),
    ];
    expect((await db.call("batchInsertMessageList", "si_me_peer", JSON.stringify(rows))).ok).toBe(true);
    const store = storeOn(db, clock);
    const test = harness(db, clock, undefined, async (ids) => {
      await store.recountBetweenBatches(ctx.operationID, Object.fromEntries(ids.map((id) => [id, {}])));
    });
    test.syncer.setSyncedSeq("si_me_peer", 45);
    await test.syncer.reconcileVisibleTail(ctx);
    // 41, 44 and 45 never arrived; 43 shows again, unread; 42 stays deleted.
    expect(await unreadCount()).toBe(4);
  });

  it("with nothing shown and synced seq 1000 only seqs 951 to 1000 are read; notification streams are never reconciled", async () => {
    const seen: unknown[][] = [];
    const db = new Proxy(database.db, {
      get(target, key) {
        if (key !== "call") return Reflect.get(target, key);
        return (name: string, ...params: unknown[]) => {
          if (name === "getMessagesBySeqs") seen.push([params[0], JSON.parse(String(params[1]))]);
          return target.call(name, ...params);
        };
      },
    });
    const test = harness(db, clock);
    test.syncer.setSyncedSeq("si_me_peer", 1000);
    test.syncer.setSyncedSeq("n_me_peer", 1000);
    await test.syncer.reconcileVisibleTail(ctx);
    expect(seen).toHaveLength(1);
    expect(seen[0]?.[0]).toBe("si_me_peer");
    const seqs = seen[0]?.[1] as number[];
    expect([seqs.length, seqs[0], seqs.at(-1)]).toEqual([50, 951, 1000]);
  });

  it("a failed hand-over leaves the synced seq, logs NOT advanced, and the next sync pulls the same range", async () => {
    const test = harness(database.db, clock);
    test.syncer.setSyncedSeq("si_me_peer", 3);
    test.handOverError = ImError.plain("hand-over timed out");
    await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 7 }, 10);
    expect(test.syncer.syncedSeq("si_me_peer")).toBe(3);
    expect(test.hostLines).toContain(
      "seq si_me_peer NOT advanced past 7: hand-off failed (hand-over timed out)",
    );
    test.handOverError = undefined;
    await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 7 }, 10);
    expect(test.pulls.map((pull) => [...pull.ranges])).toEqual([
      [["si_me_peer", [4, 7]]],
      [["si_me_peer", [4, 7]]],
    ]);
    expect(test.syncer.syncedSeq("si_me_peer")).toBe(7);
  });

  it("the synced seq moves to the highest seq that arrived (the range's end here) though the answer held fewer messages", async () => {
    const test = harness(database.db, clock);
    await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 30 }, 1);
    expect(test.pulls[0]?.ranges.get("si_me_peer")).toEqual([0, 30]);
    expect(test.handOvers[0]?.si_me_peer?.Msgs.map((msg) => msg.seq)).toEqual([30]);
    expect(test.syncer.syncedSeq("si_me_peer")).toBe(30);
  });

  it("an answer that stops short of the range leaves the synced seq at the highest seq received; the next sync pulls the rest", async () => {
    const test = harness(database.db, clock);
    test.syncer.setSyncedSeq("si_me_peer", 3);
    test.answeredUpTo = 7;
    await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 10 }, 10);
    expect(test.syncer.syncedSeq("si_me_peer")).toBe(7);
    test.answeredUpTo = Infinity;
    await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 10 }, 10);
    expect(test.pulls.map((pull) => pull.ranges.get("si_me_peer"))).toEqual([
      [4, 10],
      [8, 10],
    ]);
    expect(test.syncer.syncedSeq("si_me_peer")).toBe(10);
  });

  it("a range that comes back empty leaves the synced seq and is not asked again until the newest seq moves", async () => {
    // One conversation synced before, one never (its range starts at 0).
    const test = harness(database.db, clock);
    test.syncer.setSyncedSeq("si_me_peer", 3);
    for (const id of ["si_me_peer", "si_me_new"]) test.emptied.add(id);
    const asked = (id: string) => test.pulls.map((pull) => pull.ranges.get(id)).filter((range) => range);
    await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 5, si_me_new: 2 }, 10);
    await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 5, si_me_new: 2 }, 10);
    expect([asked("si_me_peer"), asked("si_me_new")]).toEqual([[[4, 5]], [[0, 2]]]);
    expect([test.syncer.syncedSeq("si_me_peer"), test.syncer.syncedSeq("si_me_new")]).toEqual([3, undefined]);
    test.emptied.delete("si_me_peer");
    await test.syncer.compareSeqsAndBatchSync(ctx, { si_me_peer: 6, si_me_new: 2 }, 10);
    expect(asked("si_me_peer")).toEqual([
      [4, 5],
      [4, 6],
    ]);
    expect(test.syncer.syncedSeq("si_me_peer")).toBe(6);
  });

  describe("right after connecting (limit 1), a conversation's seqs above the server's read seq are pulled", () => {
    const show = (set: SyncRanges | undefined) =>
      [...(set ?? [])].map(([id, [first, last]]) => `${id} ${first}..${last}`).join(" ");
    async function connectSync(readSeqs: (ids: string[]) => Result<Record<string, number>>) {
      const asked: string[][] = [];
      const test = harness(database.db, clock, (ids) => (asked.push(ids), readSeqs(ids)));
      for (const [id, seq] of [
        ["si_me_a", 10],
        ["si_me_c", 4],
        ["si_me_d", 10],
        ["n_x", 0],
      ] as const)
        test.syncer.setSyncedSeq(id, seq);
      await test.syncer.compareSeqsAndBatchSync(
        ctx,
        { si_me_a: 30, si_me_b: 40, si_me_c: 5, si_me_d: 20, n_x: 4 },
        1,
      );
      return { test, asked };
    }

    it("up to UNREAD_TAIL_MAX, counted from the range's start; a read one and a one-seq range only the newest", async () => {
      const { test, asked } = await connectSync(() => ({
        ok: true,
        value: { si_me_a: 27, si_me_b: 0, si_me_d: 20 },
      }));
      // Only conversations whose range is longer than the limit are asked about; never a notification stream.
      expect(asked).toEqual([["si_me_a", "si_me_b", "si_me_d"]]);
      expect(test.pulls.map((pull) => `${show(pull.ranges)} num ${pull.num}`)).toEqual([
        `si_me_a 28..30 si_me_b 0..40 si_me_c 5..5 si_me_d 20..20 n_x 1..4 num ${UNREAD_TAIL_MAX}`,
      ]);
      expect(show(test.counted[0])).toBe("si_me_a 11..30 si_me_b 0..40 si_me_c 5..5 si_me_d 11..20 n_x 1..4");
      expect(test.handOvers[0]?.si_me_b?.Msgs.length).toBe(UNREAD_TAIL_MAX);
      expect(test.syncer.syncedSeq("si_me_a")).toBe(30);
    });

    it("without the read seqs only the newest, as before", async () => {
      const { test } = await connectSync(() => ({ ok: false, error: new ImError(10000, "no answer") }));
      expect(test.pulls.map((pull) => `${show(pull.ranges)} num ${pull.num}`)).toEqual([
        "si_me_a 11..30 si_me_b 0..40 si_me_c 5..5 si_me_d 11..20 n_x 1..4 num 1",
      ]);
    });
  });

  it("60 conversations with 2 new messages each at limit 10 are pulled as 50 and then 10", async () => {
    const test = harness(database.db, clock);
    const newest: Record<string, number> = {};
    for (let i = 0; i < 60; i++) {
      test.syncer.setSyncedSeq(`si_me_u${i}`, 5);
      newest[`si_me_u${i}`] = 7;
    }
    await test.syncer.compareSeqsAndBatchSync(ctx, newest, 10);
    expect(test.pulls.map((pull) => pull.ranges.size)).toEqual([50, 10]);
    expect(test.pulls.every((pull) => pull.num === 10)).toBe(true);
    expect(test.syncer.syncedSeq("si_me_u59")).toBe(7);
  });

  it.each<[string, Array<[string, [number, number]]>, number, number, string[]]>([
    [
      "the full budget: batches of about 100 messages, `limit` per message conversation",
      [
        ["si_a", [0, 30]],
        ["si_b", [5, 6]],
      ],
      10,
      PULL_BATCH_COUNT,
      ["si_a 0..30 si_b 5..6 num 10 counted si_a 0..30 si_b 5..6"],
    ],
    [
      "a budget of 3: the newest 10 of si_a in windows, oldest first, packed three seqs to a pull",
      [
        ["si_a", [0, 30]],
        ["si_b", [5, 6]],
        ["n_x", [1, 4]],
      ],
      10,
      3,
      [
        "si_a 21..23 num 3 counted si_a 0..23",
        "si_a 24..26 num 3 counted si_a 24..26",
        "si_a 27..29 num 3 counted si_a 27..29",
        "si_a 30..30 si_b 5..6 num 3 counted si_a 30..30 si_b 5..6",
        "n_x 1..3 num 3 counted n_x 1..3",
        "n_x 4..4 num 3 counted n_x 4..4",
      ],
    ],
    ["a budget of 1: one message a pull", [["si_a", [4, 6]]], 1, 1, ["si_a 6..6 num 1 counted si_a 4..6"]],
  ])("pull steps with %s", (_name, ranges, limit, budget, expected) => {
    const size = (id: string, span: number) => (id.startsWith("n_") ? span : Math.min(limit, span));
    const show = (set: SyncRanges) =>
      [...set].map(([id, [first, last]]) => `${id} ${first}..${last}`).join(" ");
    const steps = [...pullSteps(new Map(ranges), limit, size, budget)].map(
      (step) => `${show(step.pull)} num ${step.num} counted ${show(step.counted)}`,
    );
    expect(steps).toEqual(expected);
  });

  // Ten new messages: seqs 2 to 4 of si_me_peer, seq 3 over the limit, and one in each of seven others.
  function overTheLimit() {
    const test = harness(database.db, clock);
    const newest: Record<string, number> = { si_me_peer: 4 };
    for (let i = 0; i < 7; i++) {
      test.syncer.setSyncedSeq(`si_me_u${i}`, 0);
      newest[`si_me_u${i}`] = 1;
    }
    test.syncer.setSyncedSeq("si_me_peer", 1);
    test.tooLarge.add(3);
    return { test, newest };
  }
  const pullSizes = (test: Harness) =>
    test.pulls.map((pull) => [...pull.ranges.values()].reduce((n, [a, b]) => n + b - a + 1, 0));

  it("an answer over the limit halves the next pulls down to one message, and a message too large alone becomes a placeholder row", async () => {
    const { test, newest } = overTheLimit();
    const syncs: Array<string | undefined> = [];
    // Each failed sync ends (its connection dropped the answer); the next one asks for fewer.
    for (let round = 0; round < 6 && test.syncer.syncedSeq("si_me_peer") !== 4; round++)
      syncs.push((await test.syncer.compareSeqsAndBatchSync(ctx, newest, 10))?.text);
    // 10 messages (peer 2..4 and 7 × 1) in one pull, then budgets of 5, 2 and 1 (each of the ten
    // seqs alone, seq 3 among them).
    expect(pullSizes(test)).toEqual([10, 5, 2, ...Array.from({ length: 10 }, () => 1)]);
    expect(syncs).toEqual(["read limit exceeded", "read limit exceeded", "read limit exceeded", undefined]);
    const placeholder = test.handOvers
      .flatMap((batch) => batch.si_me_peer?.Msgs ?? [])
      .find((m) => m.seq === 3);
    expect(placeholder).toMatchObject({
      sendID: "peer",
      recvID: "me",
      sessionType: 1,
      clientMsgID: "too-large-3",
    });
    expect(JSON.parse(new TextDecoder().decode(placeholder?.content))).toEqual(
      JSON.parse(TOO_LARGE_PLACEHOLDER),
    );
    expect(test.syncer.syncedSeq("si_me_peer")).toBe(4);
    expect(test.syncer.syncedSeq("si_me_u6")).toBe(1);
    // The budget is whole again after a sync went through.
    await test.syncer.compareSeqsAndBatchSync(ctx, { ...newest, si_me_peer: 6 }, 10);
    expect(test.pulls.at(-1)?.ranges).toEqual(new Map([["si_me_peer", [5, 6]]]));
    expect(test.pulls.at(-1)?.num).toBe(10);
  });

  it("a pushed message pulled between two syncs over the limit keeps the pulls small", async () => {
    const { test, newest } = overTheLimit();
    test.syncer.setSyncedSeq("si_me_other", 5);
    await test.syncer.compareSeqsAndBatchSync(ctx, newest, 10);
    // Seq 6 never came: the push's pull asks for 6 and 7, and goes through.
    expect(
      await test.syncer.pushed(ctx, {
        si_me_other: { Msgs: [{ ...emptyMsg, seq: 7 }], isEnd: true, endSeq: 7 },
      }),
    ).toBeUndefined();
    await test.syncer.compareSeqsAndBatchSync(ctx, newest, 10);
    expect(pullSizes(test)).toEqual([10, 2, 5]);
  });

  it("a notification stream pulled whole and over the limit is pulled next in windows of half a batch", async () => {
    const test = harness(database.db, clock);
    test.syncer.setSyncedSeq("n_me_peer", 0);
    test.tooLarge.add(295);
    const error = await test.syncer.compareSeqsAndBatchSync(ctx, { n_me_peer: 300 }, 10);
    expect(error?.text).toBe("read limit exceeded");
    test.tooLarge.clear();
    expect(await test.syncer.compareSeqsAndBatchSync(ctx, { n_me_peer: 300 }, 10)).toBeUndefined();
    expect(test.pulls.map((pull) => pull.ranges.get("n_me_peer"))).toEqual([
      [1, 300],
      ...Array.from({ length: 6 }, (_, i) => [i * 50 + 1, i * 50 + 50]),
    ]);
    expect(test.syncer.syncedSeq("n_me_peer")).toBe(300);
  });

  it.each([
    ["in one request", false],
    ["one at a time when the request fails", true],
  ])("loads each conversation's newest stored seq %s", async (_, batchFails) => {
    const { db } = database;
    const conversation = (conversationID: string) => ({
      conversationID,
      conversationType: 1,
      userID: "peer",
    });
    const stored = await db.call(
      "batchInsertConversationList",
      JSON.stringify(["si_me_a", "si_me_b", "si_me_c"].map(conversation)),
    );
    expect(stored.ok).toBe(true);
    await db.call("batchInsertMessageList", "si_me_a", JSON.stringify([row(3, 2), row(7, 2)]));
    await db.call("batchInsertMessageList", "si_me_b", JSON.stringify([row(2, 2)]));
    const { noting, calls } = notingCalls(db, batchFails);
    const test = harness(noting, clock);
    await test.syncer.load(ctx);
    expect(["si_me_a", "si_me_b", "si_me_c"].map((id) => test.syncer.syncedSeq(id))).toEqual([
      7,
      2,
      undefined,
    ]);
    expect(calls.filter((name) => name === "checkConversationNormalMsgSeq")).toHaveLength(batchFails ? 3 : 0);
    expect(calls.filter((name) => name === "runInTransaction")).toHaveLength(1);
  });

  it("the first sync of an empty database takes notification streams as read and rebuilds from the latest messages", async () => {
    const test = harness(database.db, clock);
    await test.syncer.load(ctx);
    expect(test.syncer.reinstalled).toBe(true);
    await test.syncer.compareSeqsAndBatchSync(ctx, { n_me_peer: 12, si_me_peer: 40 }, 1);
    expect(test.pulls.map((pull) => [...pull.ranges])).toEqual([[["si_me_peer", [0, 40]]]]);
    expect(test.syncer.syncedSeq("n_me_peer")).toBe(12);
    expect(test.syncer.reinstalled).toBe(false);
    const seqs =
      await database.db.call<Array<{ conversationID: string; seq: number }>>("getNotificationAllSeqs");
    expect(seqs.ok && seqs.value).toEqual([{ conversationID: "n_me_peer", seq: 12 }]);
    // A later login on the same database is no reinstall.
    const again = harness(database.db, clock);
    await again.syncer.load(ctx);
    expect(again.syncer.reinstalled).toBe(false);
    expect(again.syncer.syncedSeq("n_me_peer")).toBe(12);
  });

  describe("a conversation holding a send whose outcome is not known yet", () => {
    // Ada's send at an unknown seq above 3 of si_me_peer; the server's newest seq there is 40.
    async function lostSend(test: Harness) {
      await listSend(database.db, "si_me_peer", "lost", true);
      await listSend(database.db, "si_me_peer", "going");
      for (const id of ["si_me_peer", "si_me_other"]) test.syncer.setSyncedSeq(id, 3);
      test.newest = { si_me_peer: 40, si_me_other: 40 };
    }
    const handedOver = (test: Harness, id: string) =>
      test.handOvers.flatMap((msgs) => msgs[id]?.Msgs.map((msg) => msg.seq) ?? []).sort((a, b) => a - b);
    const listed = async () => {
      const sends = await pendingSends(database.db);
      return sends.ok ? sends.value.map((send) => send.clientMsgID).sort() : sends.error.text;
    };

    it.each([
      ["the sync after connecting (limit 1)", "connect", 1],
      ["the first sync of an empty database", "reinstall", 10],
      ["a pushed message past a gap", "push", 10],
    ] as const)(
      "is pulled whole above its synced seq, another one only its newest seqs: %s",
      async (_name, kind, others) => {
        const test = harness(database.db, clock);
        await lostSend(test);
        if (kind === "push") {
          const newest = { Msgs: [{ ...emptyMsg, seq: 40 }], isEnd: true, endSeq: 40 };
          await test.syncer.pushed(ctx, { si_me_peer: newest, si_me_other: newest });
        } else {
          test.syncer.reinstalled = kind === "reinstall";
          await test.syncer.syncNewest(ctx, 1);
        }
        expect(handedOver(test, "si_me_peer")).toEqual(Array.from({ length: 37 }, (_, n) => 4 + n));
        expect(handedOver(test, "si_me_other")).toHaveLength(others);
      },
    );

    it.each([
      ["brought up to the newest seq", {}, ["going"]],
      ["the range came back empty", { emptied: new Set(["si_me_peer"]) }, ["going"]],
      ["the hand-over failed", { handOverError: ImError.plain("hand-over timed out") }, ["going", "lost"]],
      ["the answer stopped short of the newest seq", { answeredUpTo: 30 }, ["going", "lost"]],
    ] as const)(
      "leaves the sending list once a sync caught the conversation up, not while its send goes on: %s",
      async (_name, fault, left) => {
        const test = harness(database.db, clock);
        await lostSend(test);
        Object.assign(test, fault);
        expect(await test.syncer.syncNewest(ctx, 1)).toBeUndefined();
        expect(await listed()).toEqual(left);
      },
    );
  });

  it("a hand-over the storing component does not take within 10 seconds fails, on the clock", async () => {
    const store = storeOn(database.db, clock);
    // The component is not running: the batch is queued but never stored.
    const pulled = { si_me_peer: { Msgs: [{ ...emptyMsg, seq: 1 }], isEnd: true, endSeq: 1 } };
    let outcome: ImError | undefined | "waiting" = "waiting";
    void handOverTo(store, clock, ctx, pulled, "offline", 10_000).then((error) => (outcome = error));
    await clock.advance(9_999);
    expect(outcome).toBe("waiting");
    await clock.advance(1);
    expect((outcome as unknown as ImError).text).toBe("hand-over timed out");
  });

  it("a pushed batch and a history pull of one message store it once, opened by the first; the second does not open it again", async () => {
    const { db } = database;
    // The receive hook opens a sealed message once, as a key group does: a second open fails (locked).
    const opened: string[] = [];
    const hooks: MessageHooks = {
      ...plainHooks,
      receive: async (_ctx, _conversationID, msgs) => {
        for (const msg of msgs) {
          const first = !opened.includes(msg.clientMsgID);
          opened.push(msg.clientMsgID);
          // The first open is slow, so the history pull arrives while it runs.
          if (first) await new Promise((resolve) => setTimeout(resolve, 30));
          msg.content = new TextEncoder().encode(JSON.stringify({ content: first ? "opened" : "locked" }));
        }
      },
    };
    const store = storeOn(db, clock, hooks);
    const batch = () => ({
      si_me_peer: {
        Msgs: [{ ...row(7, 2), content: new TextEncoder().encode("sealed") }],
        isEnd: true,
        endSeq: 7,
      },
    });
    const errors = await Promise.all([
      store.store(ctx, batch() as unknown as Record<string, PullMsgs>, "online"),
      store.store(ctx, batch() as unknown as Record<string, PullMsgs>, "history"),
    ]);
    expect(errors).toEqual([undefined, undefined]);
    expect(opened).toEqual(["m7"]);
    const stored = await db.call<Array<{ content: string }>>(
      "getMessagesByClientMsgIDs",
      "si_me_peer",
      '["m7"]',
    );
    expect(stored.ok && stored.value.map((found) => JSON.parse(found.content).content)).toEqual(["opened"]);
  });

  /** A recall, at `seq`, of the message at `target` (client id `m${target}`), made by `revoker`. */
  const recallOf = (seq: number, target: number, revoker: string): MsgData => ({
    ...textMsg(revoker, revoker === "me" ? "peer" : "me", `r${seq}`, ""),
    seq,
    sendTime: 1_000 + seq,
    contentType: 2101,
    content: new TextEncoder().encode(
      JSON.stringify({
        detail: JSON.stringify({ clientMsgID: `m${target}`, revokerUserID: revoker, seq: target }),
      }),
    ),
  });
  it("a sync's batch answered newest first counts as one answered oldest first: a recalled message and its recall count nothing", async () => {
    const store = storeOn(database.db, clock, plainHooks, { si_me_peer: 0 });
    const at = (seq: number, msg: MsgData) => ({ ...msg, seq, sendTime: 1_000 + seq });
    const msgs = [
      at(3, textMsg("peer", "me", "m3", "b")),
      recallOf(2, 1, "peer"),
      at(1, textMsg("peer", "me", "m1", "a")),
    ];
    const error = await store.store(
      ctx,
      { si_me_peer: { Msgs: msgs, isEnd: true, endSeq: 1 } },
      "offline",
      new Map([["si_me_peer", [1, 3]]]),
    );
    expect(error).toBeUndefined();
    expect(await unreadCount()).toBe(1);
  });

  // The read position is 5, the server's read seq too; the conversation counts `count` (none: no
  // conversation stored yet), the seqs above 5 up to `newest` that are not stored rows of the user's own;
  // `stored` are rows at their seqs (the peer's, stored unread, or the user's); the batch brings `recall`.
  it.each([
    [
      "a recall of a message at exactly the read seq (read on another device) leaves it",
      2,
      7,
      [],
      recallOf(8, 5, "peer"),
      "offline",
      2,
    ],
    ["a recall of the user's own message leaves it", 2, 8, [[6, "me"]], recallOf(9, 6, "me"), "offline", 2],
    [
      "a history page holding a recall of an older message leaves it",
      10,
      15,
      [],
      recallOf(4, 3, "peer"),
      "history",
      10,
    ],
    [
      "a history page holding a recall of a message never fetched takes it and the recall's seq away",
      10,
      15,
      [],
      recallOf(8, 6, "peer"),
      "history",
      8,
    ],
    [
      "a recall of an unread row where the stored count is 0 already keeps it at 0",
      0,
      6,
      [[6, "peer"]],
      recallOf(7, 6, "peer"),
      "online",
      0,
    ],
    [
      "a new conversation holding only the recall of an unread message never fetched starts at 0",
      undefined,
      0,
      [],
      recallOf(7, 6, "peer"),
      "offline",
      0,
    ],
  ] as const)("unread count: %s", async (_name, count, newest, stored, recall, arrival, expected) => {
    const { db } = database;
    if (count !== undefined) await storePeerConversation(db, { unreadCount: count, maxSeq: newest }, 5);
    if (stored.length > 0)
      expect(
        (
          await db.call(
            "batchInsertMessageList",
            "si_me_peer",
            JSON.stringify(stored.map(([seq, sendID]) => ({ ...row(seq, 2), sendID }))),
          )
        ).ok,
      ).toBe(true);
    const store = storeOn(db, clock, plainHooks, { si_me_peer: 5 });
    const ranges =
      arrival === "offline" ? new Map([["si_me_peer", [recall.seq, recall.seq] as const]]) : undefined;
    const error = await store.store(
      ctx,
      { si_me_peer: { Msgs: [recall], isEnd: true, endSeq: recall.seq } },
      arrival,
      ranges,
    );
    expect(error).toBeUndefined();
    expect(await unreadCount()).toBe(expected);
  });

  // The conversation, read up to 8, holds seqs up to 10 with 2 unread; a batch brings `seqs`. The page takes a change
  // of the open conversation as a reason to load its thread again, so only a real change is announced.
  it.each([
    ["a history page of older messages changes nothing", "history", [3, 4], false],
    ["a history page above the stored max seq moves it", "history", [11], true],
    ["a new message changes the latest message and the count", "online", [11], true],
  ] as const)("conversation change: %s", async (_name, arrival, seqs, announced) => {
    const { db } = database;
    await storePeerConversation(
      db,
      {
        unreadCount: 2,
        maxSeq: 10,
        latestMsg: JSON.stringify({ clientMsgID: "m10" }),
        latestMsgSendTime: 1_010,
      },
      8,
    );
    expect((await db.call("batchInsertMessageList", "si_me_peer", JSON.stringify([row(10, 2)]))).ok).toBe(
      true,
    );
    const before = await db.find<Record<string, unknown>>("getConversation", "si_me_peer");
    const store = storeOn(db, clock);
    const events: string[] = [];
    store.deps.emitter.setCallback((record) => events.push(JSON.parse(record).event));
    const error = await store.store(
      ctx,
      { si_me_peer: { Msgs: seqs.map(peerText), isEnd: true, endSeq: seqs[0] } },
      arrival,
    );
    expect(error).toBeUndefined();
    expect(events.includes("OnConversationChanged")).toBe(announced);
    const after = await db.find<Record<string, unknown>>("getConversation", "si_me_peer");
    if (!announced) expect(after).toEqual(before);
  });

  it("work run between batches waits for the batch being stored: a send creating the conversation finds the batch's row", async () => {
    const { db } = database;
    const hooks: MessageHooks = {
      ...plainHooks,
      receive: () => new Promise((resolve) => setTimeout(resolve, 30)),
    };
    const store = storeOn(db, clock, hooks);
    const wire = { ...row(3, 2), content: new TextEncoder().encode('{"content":"hi"}') };
    const batch = { si_me_peer: { Msgs: [wire], isEnd: true, endSeq: 3 } };
    const [error, found] = await Promise.all([
      store.store(ctx, batch as unknown as Record<string, PullMsgs>, "online"),
      store.exclusive(async () => db.find<{ maxSeq: number }>("getConversation", "si_me_peer")),
    ]);
    expect(error).toBeUndefined();
    expect(found.ok && found.value?.maxSeq).toBe(3);
  });

  it("a batch whose conversation cannot be written keeps none of its messages; stored again it keeps both", async () => {
    let failConversation = true;
    // The conversation's write fails inside the database, whether it travels alone or with the batch.
    const db = new Proxy(database.db, {
      get(target, key) {
        if (key !== "call") return Reflect.get(target, key);
        return (name: string, ...params: unknown[]) => {
          if (!failConversation) return target.call(name, ...params);
          if (name === "insertConversation") return target.call(name, "not a record");
          if (name !== "runInTransaction") return target.call(name, ...params);
          const steps = (params[0] as unknown[][]).map((step) =>
            step[0] === "insertConversation" ? [step[0], "not a record"] : step,
          );
          return target.call(name, steps);
        };
      },
    });
    const store = storeOn(db, clock);
    const wire = (seq: number) => ({ ...row(seq, 2), content: new TextEncoder().encode('{"content":"hi"}') });
    const batch = () => ({ si_me_peer: { Msgs: [wire(1), wire(2)], isEnd: true, endSeq: 2 } });
    const stored = async () => {
      const rows = await database.db.call<{ seq: number }[]>("getMessagesBySeqs", "si_me_peer", "[1,2]");
      const conversation = await database.db.find<{ maxSeq: number }>("getConversation", "si_me_peer");
      return [
        rows.ok && rows.value.map((found) => found.seq).sort(),
        conversation.ok && conversation.value?.maxSeq,
      ];
    };
    expect(await store.store(ctx, batch() as unknown as Record<string, PullMsgs>, "online")).toBeDefined();
    expect(await stored()).toEqual([[], undefined]);
    failConversation = false;
    expect(await store.store(ctx, batch() as unknown as Record<string, PullMsgs>, "online")).toBeUndefined();
    expect(await stored()).toEqual([[1, 2], 2]);
  });

  it.each([
    ["all are stored", undefined],
    ["the second fails: it is answered, those sent meanwhile kept, no more sent", "si_me_p2"],
  ])(
    "a batch's conversations: the next are written while the ones before are stored, a few at most, when %s",
    async (_, failing) => {
      const conversations = Array.from({ length: WRITES_IN_FLIGHT + 2 }, (_, index) => `si_me_p${index + 1}`);
      // Sent before the second's failure is known: those in flight beside it and the one after them.
      const expected = conversations.map((id, index) =>
        failing === undefined ? 1 : id !== failing && index <= WRITES_IN_FLIGHT ? 1 : 0,
      );
      const writes = failing === undefined ? conversations.length : WRITES_IN_FLIGHT + 1;
      // Answers are held back: the oldest goes once the window is full, all once every write was sent,
      // so how many are in flight depends on the store alone, not on the machine's speed.
      let sent = 0;
      let unanswered = 0;
      let most = 0;
      const held: (() => void)[] = [];
      const release = () => {
        if (sent === writes) held.splice(0).forEach((answer) => answer());
        else if (held.length === WRITES_IN_FLIGHT) held.shift()!();
      };
      const db = new Proxy(database.db, {
        get(target, key) {
          if (key !== "call") return Reflect.get(target, key);
          return async (name: string, ...params: unknown[]) => {
            if (name !== "runInTransaction") return target.call(name, ...params);
            sent++;
            most = Math.max(most, ++unanswered);
            const steps = (params[0] as string[][]).map((step) =>
              step[0] === "insertConversation" && failing && step[1]!.includes(failing)
                ? [step[0], "not a record"]
                : step,
            );
            const answer = await target.call(name, steps);
            await new Promise<void>((resolve) => {
              held.push(resolve);
              release();
            });
            unanswered--;
            return answer;
          };
        },
      });
      const batch = Object.fromEntries(
        conversations.map((conversationID) => [
          conversationID,
          { Msgs: [{ ...row(1, 2), content: new TextEncoder().encode('{"content":"hi"}') }], isEnd: true },
        ]),
      );
      const error = await storeOn(db, clock).store(
        ctx,
        batch as unknown as Record<string, PullMsgs>,
        "offline",
      );
      expect(error === undefined).toBe(failing === undefined);
      expect(most).toBe(WRITES_IN_FLIGHT);
      const stored = [];
      for (const conversationID of conversations) {
        const rows = await database.db.call<unknown[]>("getMessagesBySeqs", conversationID, "[1]");
        stored.push(rows.ok ? rows.value.length : -1);
      }
      expect(stored).toEqual(expected);
    },
  );

  it("a notice listing 100,000 members gives the tasks waiting for the thread a turn before it is read and again before it is announced", async () => {
    const store = storeOn(database.db, clock);
    const emitter = (store as unknown as { deps: { emitter: Emitter } }).deps.emitter;
    const members = Array.from({ length: 100_000 }, (_, index) => ({ groupID: "g1", userID: `u${index}` }));
    const tips = { group: { groupID: "g1" }, invitedUserList: members };
    const notice = {
      ...emptyMsg,
      seq: 1,
      sessionType: 2,
      groupID: "g1",
      contentType: 1509,
      content: new TextEncoder().encode(JSON.stringify({ detail: JSON.stringify(tips) })),
    };
    const turns: string[] = [];
    emitter.setCallback((text) => turns.push(`event ${JSON.parse(text).event}`));
    // A call of the page waits for the thread when the notice comes, and makes another one.
    setTimeout(() => {
      turns.push("call");
      setTimeout(() => turns.push("call made while it is read"), 0);
    }, 0);
    expect(
      await store.store(ctx, { n_g1: { Msgs: [notice], isEnd: true, endSeq: 1 } }, "online"),
    ).toBeUndefined();
    expect(turns).toEqual(["call", "call made while it is read", "event OnGroupMemberAdded"]);
  });

  it("a history pull collapses the placeholders standing at the seqs of pulled hidden messages", async () => {
    const { db } = database;
    const placeholder = { ...row(5, 4, HIDDEN_PLACEHOLDER), clientMsgID: "gap5" };
    expect(
      (await db.call("batchInsertMessageList", "si_me_peer", JSON.stringify([placeholder, row(6, 2)]))).ok,
    ).toBe(true);
    const store = storeOn(db, clock);
    const pulled = (seq: number, status: number, clientMsgID: string): MsgData => ({
      ...emptyMsg,
      seq,
      status,
      clientMsgID,
      sendID: "peer",
      recvID: "me",
      sessionType: 1,
      contentType: 101,
      content: new TextEncoder().encode('{"content":"x"}'),
    });
    const error = await store.store(
      ctx,
      { si_me_peer: { Msgs: [pulled(4, 2, "m4"), pulled(5, 4, "hidden5")], isEnd: true, endSeq: 4 } },
      "history",
    );
    expect(error).toBeUndefined();
    const rows = await db.call<Array<{ clientMsgID: string; seq: number }>>(
      "getMessagesBySeqs",
      "si_me_peer",
      JSON.stringify([4, 5, 6]),
    );
    expect(rows.ok && rows.value.map((stored) => stored.clientMsgID).sort()).toEqual(["hidden5", "m4", "m6"]);
  });
});

describe("a read notice from another device", () => {
  let database: Awaited<ReturnType<typeof startDatabase>>;
  beforeEach(async () => (database = await startDatabase("me", clockTimers(systemClock))));
  afterEach(() => database.close());

  // Rows of the peer's messages; `read` were read on this device, `own` are this user's, `hidden` are
  // stored hidden (a typing notice).
  interface Rows {
    seqs: number[];
    read?: number[];
    own?: number[];
    hidden?: number[];
  }
  it.each<[string, Rows, number, number]>([
    ["counts the seqs above it that are not stored yet", { seqs: [8, 9, 10] }, 5, 5],
    ["leaves out the rows above it already read here", { seqs: [6, 7, 8, 9, 10], read: [7, 9] }, 5, 3],
    ["counts both at once", { seqs: [8, 9, 10], read: [9] }, 5, 4],
    ["leaves out own messages and hidden rows", { seqs: [6, 7, 8, 9, 10], own: [7], hidden: [8] }, 5, 3],
    ["reads everything at the newest seq", { seqs: [8, 9, 10] }, 10, 0],
  ])("%s", async (_name, rows, hasReadSeq, unread) => {
    const { db } = database;
    await storePeerConversation(db, { maxSeq: 10, unreadCount: 10 });
    const stored = rows.seqs.map((seq) => ({
      ...row(seq, rows.hidden?.includes(seq) ? 4 : 2),
      isRead: rows.read?.includes(seq) === true,
      sendID: rows.own?.includes(seq) ? "me" : "peer",
    }));
    expect((await db.call("batchInsertMessageList", "si_me_peer", JSON.stringify(stored))).ok).toBe(true);
    const tips = { conversationID: "si_me_peer", hasReadSeq };
    const notice = {
      ...emptyMsg,
      seq: 1,
      contentType: 1702,
      content: new TextEncoder().encode(JSON.stringify({ detail: JSON.stringify(tips) })),
    };
    const store = storeOn(db, new FakeClock());
    expect(
      await store.store(ctx, { n_me: { Msgs: [notice], isEnd: true, endSeq: 1 } }, "online"),
    ).toBeUndefined();
    const counted = await db.find<{ unreadCount: number }>("getConversation", "si_me_peer");
    expect(counted.ok && counted.value?.unreadCount).toBe(unread);
  });
});

// The message workload measured by the benchmark, through the page's client as the IM core uses it:
// 10,000 messages written in batches of 100 as the sync writes (a bounded few unanswered), the whole
// history read back in pages of 20, then the conversation opened again and again on a freshly opened
// database (its newest 40 messages), the sync's batches written with their conversation, apart and in
// one transaction, and last, in a database of its own, the write as the sync does it against one batch
// at a time, in alternating runs.
import { WRITES_IN_FLIGHT, WriteWindow } from "@zelquin/core/write-window";

export type Call = (name: string, ...params: unknown[]) => Promise<string | ArrayBuffer>;

export const MESSAGES = 10_000;
export const BATCH = 100;
export const PAGE = 20;
export const OPENED = 40;
const OPENINGS = 20;

export interface Figures {
  label: string;
  count: number;
  totalMs: number;
  meanMs: number;
  p50Ms: number;
  p95Ms: number;
  maxMs: number;
}

/** `totalMs` is the time the calls took together, when they overlapped (else the sum of their times). */
function figures(label: string, samples: readonly number[], totalMs?: number): Figures {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (fraction: number) =>
    sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))] ?? 0;
  totalMs ??= samples.reduce((sum, value) => sum + value, 0);
  return {
    label,
    count: samples.length,
    totalMs,
    meanMs: totalMs / samples.length,
    p50Ms: at(0.5),
    p95Ms: at(0.95),
    maxMs: at(1),
  };
}

function answer(text: string | ArrayBuffer): unknown {
  const record = JSON.parse(text as string) as { errCode: number; errMsg: string; data: unknown };
  if (record.errCode !== 0) throw new Error(`${record.errCode} ${record.errMsg}`);
  return typeof record.data === "string" ? JSON.parse(record.data) : record.data;
}

export async function runWorkload(call: Call, now: () => number, userID: string): Promise<Figures[]> {
  answer(await call("initDB", userID, "./"));
  const conversationID = "sg_bench";
  const began = now();
  const written = await writeBatches(call, now, conversationID, 0, MESSAGES, WRITES_IN_FLIGHT);
  const writeMs = now() - began;

  const pages: number[] = [];
  let cursor = 0;
  let read = 0;
  for (;;) {
    const began = now();
    const page = answer(await call("getMessageList", conversationID, PAGE, cursor, false)) as {
      sendTime: number;
    }[];
    pages.push(now() - began);
    read += page.length;
    if (page.length < PAGE) break;
    cursor = page[page.length - 1]!.sendTime;
  }
  if (read !== MESSAGES) throw new Error(`read back ${read} of ${MESSAGES} messages`);

  // Each opening starts on a database just opened, as after signing in: nothing of it cached yet. The
  // open itself is timed too: a store may read the file there rather than at the first query.
  const openings: number[] = [];
  const opens: number[] = [];
  for (let round = 0; round < OPENINGS; round++) {
    answer(await call("close"));
    const opening = now();
    answer(await call("initDB", userID, "./"));
    opens.push(now() - opening);
    const began = now();
    const newest = answer(await call("getMessageList", conversationID, OPENED, 0, false)) as unknown[];
    openings.push(now() - began);
    if (newest.length !== OPENED) throw new Error(`opened with ${newest.length} of ${OPENED} messages`);
  }
  const synced = await writeSyncBatches(call, now);
  const compared = await compareInFlight(call, now, userID);
  return [
    figures(`insert batches of ${BATCH}`, written, writeMs),
    figures(`read pages of ${PAGE}`, pages),
    figures(`open newest ${OPENED}`, openings),
    figures(`open the database`, opens),
    figures(`sync batch, 2 commits`, synced.apart),
    figures(`sync batch, 1 transaction`, synced.together),
    figures(`runs of ${RUN}, as the sync`, compared.windowed),
    figures(`runs of ${RUN}, one by one`, compared.serial),
  ];
}

/** Writes batches from message `first` on, at most `inFlight` unanswered; answers each one's time. */
async function writeBatches(
  call: Call,
  now: () => number,
  conversationID: string,
  first: number,
  end: number,
  inFlight: number,
): Promise<readonly number[]> {
  const writes = new WriteWindow<number>(inFlight);
  for (let start = first; start < end; start += BATCH) {
    const began = now();
    const written = call("batchInsertMessageList", conversationID, JSON.stringify(batchRows(start)));
    await writes.add(written.then((text) => (answer(text), now() - began)));
  }
  return writes.all();
}

/**
 * Batches per run: more than the sync keeps in flight, so that its window fills; runs of each way
 * alternate, so that the load meets both alike.
 */
const RUN = 25;

/**
 * The write as the sync does it (at most `WRITES_IN_FLIGHT` unanswered) against one batch at a time, in
 * a database of its own (the figures above stay those of one conversation's file): the time of each
 * run of `RUN` batches, each way.
 */
async function compareInFlight(call: Call, now: () => number, userID: string) {
  answer(await call("close"));
  answer(await call("initDB", `${userID}-ab`, "./"));
  const windowed: number[] = [];
  const serial: number[] = [];
  for (let first = 0; first < MESSAGES; first += RUN * BATCH) {
    for (const [runs, to, inFlight] of [
      [windowed, "sg_window", WRITES_IN_FLIGHT],
      [serial, "sg_serial", 1],
    ] as const) {
      const began = now();
      await writeBatches(call, now, to, first, first + RUN * BATCH, inFlight);
      runs.push(now() - began);
    }
  }
  return { windowed, serial };
}

const BASE_TIME = 1_700_000_000_000;

/** Messages `start` to `start + BATCH - 1` of a conversation as the sync stores them. */
function batchRows(start: number) {
  return Array.from({ length: BATCH }, (_, offset) => {
    const index = start + offset;
    return {
      clientMsgID: `c${index.toString().padStart(8, "0")}`,
      serverMsgID: `s${index}`,
      sendID: `user${index % 7}`,
      recvID: "",
      sessionType: 3,
      msgFrom: 100,
      contentType: 101,
      content: JSON.stringify({ content: `message number ${index} with a few words of text in it` }),
      isRead: false,
      status: 2,
      seq: index + 1,
      sendTime: BASE_TIME + index,
      createTime: BASE_TIME + index,
    };
  });
}

/** Batches written with their conversation update, each way in turn: the load meets both alike. */
const SYNC_BATCHES = 40;

/**
 * The sync's write of a batch: its messages, then its conversation's counts and latest message, as
 * two calls that commit each, or as one transaction. Runs last: its rows leave the figures above alone.
 */
async function writeSyncBatches(call: Call, now: () => number) {
  const apart: number[] = [];
  const together: number[] = [];
  for (const conversationID of ["sg_apart", "sg_together"]) {
    answer(await call("insertConversation", JSON.stringify({ conversationID, conversationType: 3 })));
  }
  for (let batch = 0; batch < SYNC_BATCHES; batch++) {
    const rows = JSON.stringify(batchRows(batch * BATCH));
    const last = (batch + 1) * BATCH;
    const fields = JSON.stringify({ maxSeq: last, unreadCount: last, latestMsgSendTime: BASE_TIME + last });
    const began = now();
    if (batch % 2 === 0) {
      answer(await call("batchInsertMessageList", "sg_apart", rows));
      answer(await call("updateConversation", "sg_apart", fields));
      apart.push(now() - began);
    } else {
      answer(
        await call("runInTransaction", [
          ["batchInsertMessageList", "sg_together", rows],
          ["updateColumnsConversation", "sg_together", fields],
        ]),
      );
      together.push(now() - began);
    }
  }
  return { apart, together };
}

/** The targets: a figure of each result list, its limit, and how far from the memory bound it may be. */
const TARGETS = [
  {
    what: `write ${MESSAGES} in batches of ${BATCH} (total)`,
    pick: (f: Figures[]) => f[0]!.totalMs,
    limitMs: 3000,
  },
  { what: `read a page of ${PAGE} (median)`, pick: (f: Figures[]) => f[1]!.p50Ms, limitMs: 2 },
  { what: `open newest ${OPENED} (median)`, pick: (f: Figures[]) => f[2]!.p50Ms, limitMs: 20 },
];
const MAX_RATIO = 3;

export interface Floor {
  name: string;
  figures: Figures[];
}

/**
 * The store's figures beside the memory file system's measured in the same run, with the ratio to each
 * floor. The first floor is the one the targets mean: the same work in the same place without the store.
 */
export function formatComparison(setting: string, store: Figures[], floors: readonly Floor[]): string[] {
  const lines = [
    `targets (${setting}): store vs memory file system; the target's ratio is to the floor ${floors[0]!.name}`,
  ];
  for (const target of TARGETS) {
    const value = target.pick(store);
    const ratios = floors.map((floor) => {
      const bound = target.pick(floor.figures);
      return { floor, bound, ratio: value / Math.max(bound, 0.001) };
    });
    const met = value <= target.limitMs && ratios[0]!.ratio <= MAX_RATIO;
    const beside = ratios.map(
      ({ floor, bound, ratio }) =>
        `floor ${floor.name} ${bound.toFixed(2).padStart(8)} ms ratio ${ratio.toFixed(2).padStart(5)}x`,
    );
    lines.push(
      `  ${target.what.padEnd(38)} ${value.toFixed(2).padStart(9)} ms  ${beside.join("  ")}  ` +
        `target <= ${target.limitMs} ms, <= ${MAX_RATIO}x: ${met ? "met" : "NOT met"}`,
    );
  }
  return lines;
}

export function formatFigures(setting: string, results: Figures[]): string[] {
  const lines = [`database worker benchmark (${setting}): ${MESSAGES} messages`];
  for (const result of results) {
    lines.push(
      `  ${result.label.padEnd(24)} ${String(result.count).padStart(5)} calls  total ${result.totalMs.toFixed(1).padStart(8)} ms  ` +
        `mean ${result.meanMs.toFixed(2)} ms  p50 ${result.p50Ms.toFixed(2)} ms  p95 ${result.p95Ms.toFixed(2)} ms  max ${result.maxMs.toFixed(2)} ms`,
    );
  }
  const insert = results[0]!;
  lines.push(`  insert rate ${((MESSAGES / insert.totalMs) * 1000).toFixed(0)} messages/s`);
  const [apart, together, windowed, serial] = results.slice(4);
  if (apart !== undefined && together !== undefined) {
    lines.push(
      `  sync batch in 1 transaction vs 2 commits: total ${(together.totalMs / apart.totalMs).toFixed(2)}x, ` +
        `median ${(together.p50Ms / Math.max(apart.p50Ms, 0.001)).toFixed(2)}x`,
    );
  }
  if (windowed !== undefined && serial !== undefined) {
    lines.push(
      `  insert ${WRITES_IN_FLIGHT} in flight (as the sync) vs one at a time: total ` +
        `${(windowed.totalMs / serial.totalMs).toFixed(2)}x, median run of ${RUN} batches ${(windowed.p50Ms / Math.max(serial.p50Ms, 0.001)).toFixed(2)}x`,
    );
  }
  return lines;
}

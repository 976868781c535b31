// The mirrored file system under the real worker, over a block store in memory whose commits can fail
// or never finish: what a reopened database holds is what the store holds.
import { describe, expect, it } from "vitest";
import { DatabaseClient } from "../src/client.js";
import { FileImage, type FileChanges, type Run } from "../src/fileImage.js";
import { MirroredVFS, type BlockStore, type KeptBytes } from "../src/mirroredVfs.js";

interface StoredFile {
  size: number;
  blocks: Map<number, Uint8Array>;
}
import { spawnOnChannel } from "./channelWorker.js";
import { loadMemoryEngine } from "./memoryEngine.js";

/** Keeps files as a store would: a write of commits lands whole when it resolves, or not at all. */
class MemoryBlocks implements BlockStore {
  readonly files = new Map<string, StoredFile>();
  commits = 0;
  /** The number of commits in each write. */
  readonly written: number[] = [];
  /** What the write of the given number (from 1) does instead of storing, or before it stores. */
  trouble = new Map<number, "fail" | "hang" | Promise<void>>();

  reads = 0;

  async open(path: string, create: boolean): Promise<number | undefined> {
    if (!this.files.has(path) && create) this.files.set(path, { size: 0, blocks: new Map() });
    return this.files.get(path)?.size;
  }

  async read(path: string, runs: readonly Run[]): Promise<Map<number, Uint8Array>> {
    this.reads++;
    const blocks = this.files.get(path)!.blocks;
    return new Map(
      [...blocks]
        .filter(([at]) => runs.some(([from, to]) => at >= from && at < to))
        .map(([at, data]) => [at, data.slice()]),
    );
  }

  async commit(path: string, commits: readonly FileChanges[]): Promise<void> {
    this.written.push(commits.length);
    const trouble = this.trouble.get(++this.commits);
    if (trouble === "fail") throw new Error("store refused the write");
    if (trouble === "hang") return new Promise(() => {});
    await trouble;
    const file = this.files.get(path)!;
    for (const changes of commits) {
      for (const offset of file.blocks.keys()) if (offset >= changes.size) file.blocks.delete(offset);
      for (const [offset, data] of changes.blocks) file.blocks.set(offset, data.slice());
      file.size = changes.size;
    }
  }
}

const BATCH = 50;
const rows = (batch: number) =>
  Array.from({ length: BATCH }, (_, index) => {
    const seq = batch * BATCH + index + 1;
    return {
      clientMsgID: `m${seq}`,
      sendID: "a",
      sessionType: 3,
      contentType: 101,
      content: JSON.stringify({ content: `batch ${batch} row ${index} ${"x".repeat(700)}` }),
      status: 2,
      seq,
      sendTime: 1_700_000_000_000 + seq,
    };
  });

/** A client of a fresh worker (its own engine) over `blocks`, as after a restart of the program. */
function start(blocks: MemoryBlocks, kept: KeptBytes = {}): DatabaseClient {
  return new DatabaseClient({
    spawn: () =>
      spawnOnChannel({
        loadEngine: () => loadMemoryEngine((module) => new MirroredVFS("mirrored", module, blocks, kept)),
      }),
  });
}

async function answer(client: DatabaseClient, name: string, ...params: unknown[]) {
  return JSON.parse((await client.call(name, ...params)) as string) as { errCode: number; data: string };
}

/** Rows stored per batch, read on a fresh worker. */
async function batchCounts(blocks: MemoryBlocks, batches: number, kept?: KeptBytes): Promise<number[]> {
  const client = start(blocks, kept);
  try {
    expect((await answer(client, "initDB", "u1", "./")).errCode).toBe(0);
    const seqs = Array.from({ length: batches * BATCH }, (_, index) => index + 1);
    const found = await answer(client, "getMessagesBySeqs", "sg_g", JSON.stringify(seqs));
    const counts = Array.from({ length: batches }, () => 0);
    for (const row of JSON.parse(found.data) as { seq: number }[])
      counts[Math.floor((row.seq - 1) / BATCH)]!++;
    return counts;
  } finally {
    client.terminate();
  }
}

describe("a database mirrored in a block store", () => {
  it.each([
    ["fails (the store refused the write)", "fail" as const, [BATCH, BATCH, 0, BATCH]],
    ["never finishes (the program was killed during it)", "hang" as const, [BATCH, BATCH, 0, 0]],
  ])("keeps every batch whole or absent when the commit of one %s", async (_, trouble, expected) => {
    const blocks = new MemoryBlocks();
    const client = start(blocks);
    expect((await answer(client, "initDB", "u1", "./")).errCode).toBe(0);
    for (let batch = 0; batch < 2; batch++) {
      expect(
        (await answer(client, "batchInsertMessageList", "sg_g", JSON.stringify(rows(batch)))).errCode,
      ).toBe(0);
    }
    blocks.trouble.set(blocks.commits + 1, trouble);
    const third = client.call("batchInsertMessageList", "sg_g", JSON.stringify(rows(2)));
    third.catch(() => undefined);
    if (trouble === "fail") {
      const refused = JSON.parse((await third) as string) as { errCode: number; errMsg: string };
      expect(refused.errCode).not.toBe(0);
      expect(refused.errMsg).toContain("store refused the write");
      // The worker goes on: the next batch is stored, the refused one stays out.
      expect((await answer(client, "batchInsertMessageList", "sg_g", JSON.stringify(rows(3)))).errCode).toBe(
        0,
      );
    }
    client.terminate();
    expect(await batchCounts(blocks, 4)).toEqual(expected);
  });

  it.each([
    ["every write succeeds", undefined, undefined, [BATCH, BATCH, BATCH, BATCH], [true, true, true]],
    [
      "the two commits' write fails",
      undefined,
      "fail" as const,
      [BATCH, BATCH, 0, 0, BATCH],
      [true, false, false],
    ],
    [
      "the program is killed during the two commits' write",
      undefined,
      "hang" as const,
      [BATCH, BATCH, 0, 0],
      [true],
    ],
    [
      "the write before them fails",
      "fail" as const,
      undefined,
      [BATCH, 0, 0, 0, BATCH],
      [false, false, false],
    ],
  ])(
    "writes commits made during a write together, whole and in order, when %s",
    async (_, first, second, expected, answered) => {
      const blocks = new MemoryBlocks();
      const client = start(blocks);
      expect((await answer(client, "initDB", "u1", "./")).errCode).toBe(0);
      expect((await answer(client, "batchInsertMessageList", "sg_g", JSON.stringify(rows(0)))).errCode).toBe(
        0,
      );
      let release = () => {};
      const held = new Promise<void>((resolve) => (release = resolve));
      const next = blocks.commits + 1;
      blocks.trouble.set(
        next,
        first === undefined ? held : held.then(() => Promise.reject(new Error("refused"))),
      );
      if (second !== undefined) blocks.trouble.set(next + 1, second);
      const writes = [1, 2, 3].map((batch) =>
        answer(client, "batchInsertMessageList", "sg_g", JSON.stringify(rows(batch))),
      );
      // A read is not held up by the writes before it that the store has yet to keep, and sees them.
      const read = await answer(client, "getMessagesBySeqs", "sg_g", JSON.stringify([BATCH * 3 + 1]));
      expect(JSON.parse(read.data)).toHaveLength(1);
      release();
      const outcomes = await Promise.all(writes.slice(0, answered.length));
      expect(outcomes.map((outcome) => outcome.errCode === 0)).toEqual(answered);
      if (expected.length > 4) {
        // A failed write does not stop the database: opened again from the store, it takes the next batch.
        expect(
          (await answer(client, "batchInsertMessageList", "sg_g", JSON.stringify(rows(4)))).errCode,
        ).toBe(0);
      }
      // Batches 2 and 3 went in one write; after a failed write they went in none (the last is batch 4's).
      expect(blocks.written.slice(next - 1, next + 1)).toEqual(first === undefined ? [1, 2] : [1, 1]);
      client.terminate();
      expect(await batchCounts(blocks, expected.length)).toEqual(expected);
    },
  );

  // A file past one fetch run, read whole as it opens (one request) or in runs as SQLite needs them.
  it.each([
    ["read whole as it opens", {}, (reads: number) => expect(reads).toBe(1)],
    ["read in runs", { whole: 0 }, (reads: number) => expect(reads).toBeGreaterThan(1)],
  ])(
    "opens what it stored with every row, after many commits that grew the file past one fetch, %s",
    async (_, kept: KeptBytes, expectReads) => {
      const blocks = new MemoryBlocks();
      const client = start(blocks);
      await answer(client, "initDB", "u1", "./");
      for (let batch = 0; batch < 8; batch++) {
        await answer(client, "batchInsertMessageList", "sg_g", JSON.stringify(rows(batch)));
      }
      await answer(client, "close");
      client.terminate();
      const [file] = blocks.files.values();
      expect(file!.size).toBeGreaterThan(2 * 256 * 1024);
      const reads = blocks.reads;
      expect(await batchCounts(blocks, 8, kept)).toEqual(Array.from({ length: 8 }, () => BATCH));
      expectReads(blocks.reads - reads);
    },
  );
});

describe("one database per account, whatever the user id", () => {
  const AWKWARD_IDS = ["u?1", "a b", "a%20b", "#", "%41", "A", "..", "/", "x".repeat(64), "张三", "1001"];

  it("keeps each account's rows in a file of its exact name, through a close and a new worker", async () => {
    const blocks = new MemoryBlocks();
    for (const userID of AWKWARD_IDS) {
      const client = start(blocks);
      expect(await answer(client, "initDB", userID, "./"), userID).toMatchObject({ errCode: 0 });
      const mark = { conversationID: "si_mark", conversationType: 1, showName: userID, latestMsgSendTime: 1 };
      expect((await answer(client, "insertConversation", JSON.stringify(mark))).errCode, userID).toBe(0);
      expect((await answer(client, "close")).errCode, userID).toBe(0);
      client.terminate();
    }
    expect([...blocks.files.keys()].sort()).toEqual(AWKWARD_IDS.map((id) => `/sql/./${id}.sqlite`).sort());
    for (const userID of AWKWARD_IDS) {
      const client = start(blocks);
      expect((await answer(client, "initDB", userID, "./")).errCode, userID).toBe(0);
      const listed = JSON.parse((await answer(client, "getAllConversationListDB")).data) as {
        showName: string;
      }[];
      expect(listed.map((conversation) => conversation.showName)).toEqual([userID]);
      client.terminate();
    }
  });
});

describe("a database file larger than the blocks kept of it", () => {
  // Store reads by the open, by a query of every row and by one read of the whole file (as an export reads).
  type Reads = { open: number; query: number; export: number };
  // The least that is kept of a file read in runs: two fetch runs of 256 KiB.
  it.each([
    [
      "in runs, fetching dropped blocks anew",
      { clean: 0, whole: 0 },
      (reads: Reads) => {
        expect(reads.export).toBeGreaterThan(1);
        expect(reads.query).toBeGreaterThan(1);
      },
    ],
    [
      "whole as it opens, and kept whole past the bound of a file read in runs",
      { clean: 0 },
      (reads: Reads) => expect([reads.open, reads.query + reads.export]).toEqual([1, 0]),
    ],
  ])("reads every row and the whole file again, %s", async (_, kept: KeptBytes, expectReads) => {
    const ROWS = 2500;
    const blocks = new MemoryBlocks();
    const engine = () => loadMemoryEngine((module) => new MirroredVFS("mirrored", module, blocks, kept));
    const writer = await (await engine()).open("/big.sqlite");
    await writer.query("create table t (n integer, text text)");
    await writer.query(`with recursive c(n) as (select 0 union all select n + 1 from c where n < ${ROWS - 1})
      insert into t select n, printf('%.1000c', 'y') from c`);
    await writer.close();
    const [file] = blocks.files.values();
    expect(file!.size).toBeGreaterThan(4 * 512 * 1024);
    const stored = new Uint8Array(file!.size);
    for (const [offset, data] of file!.blocks) stored.set(data, offset);

    const reader = await engine();
    const opening = blocks.reads;
    const connection = await reader.open("/big.sqlite");
    const reads = blocks.reads;
    expect(await connection.query("select count(*) as c, sum(length(text)) as s from t")).toEqual([
      { c: ROWS, s: ROWS * 1000 },
    ]);
    // One read longer than what is kept (as an export reads), after SQLite's own reads dropped blocks.
    const before = blocks.reads;
    expect(Buffer.from(await reader.readFile("/big.sqlite")).equals(Buffer.from(stored))).toBe(true);
    expectReads({ open: reads - opening, query: before - reads, export: blocks.reads - before });
    await connection.close();
  });
});

describe("a file image", () => {
  const bytes = (...values: number[]) => Uint8Array.from(values);

  it.each([
    ["a read across blocks", [[bytes(1, 2, 3, 4, 5, 6), 2]], null, 0, 8, [0, 0, 1, 2, 3, 4, 5, 6], true],
    ["a read past the end (short, zero-filled)", [[bytes(7, 8), 0]], null, 1, 3, [8, 0, 0], false],
    ["a truncate that cuts a block", [[bytes(1, 2, 3, 4, 5, 6), 0]], 3, 0, 4, [1, 2, 3, 0], false],
    ["a write past a gap", [[bytes(9), 9]], null, 0, 10, [0, 0, 0, 0, 0, 0, 0, 0, 0, 9], true],
  ] as const)("%s", (_, writes, truncateTo, offset, length, expected, whole) => {
    const image = new FileImage(4);
    for (const [data, at] of writes) image.write(data, at);
    if (truncateTo !== null) image.truncate(truncateTo);
    const into = new Uint8Array(length);
    expect(image.read(into, offset)).toBe(whole);
    expect([...into]).toEqual(expected);
  });

  it("hands over only what changed since the last commit, and the size it had", () => {
    const image = new FileImage(4, 8);
    image.fetched(
      new Map([
        [0, bytes(1, 1, 1, 1)],
        [4, bytes(2, 2, 2, 2)],
      ]),
      [[0, 8]],
    );
    expect(image.hasChanges).toBe(false);
    image.write(bytes(3, 3), 5);
    image.write(bytes(4, 4, 4, 4), 8);
    const changes = image.changes();
    expect([...changes.blocks.keys()]).toEqual([4, 8]);
    expect([...changes.blocks.get(4)!]).toEqual([2, 3, 3, 2]);
    expect(changes).toMatchObject({ previousSize: 8, size: 12 });
    image.committed(changes);
    expect(image.hasChanges).toBe(false);
    image.truncate(4);
    expect(image.changes()).toMatchObject({ blocks: new Map(), previousSize: 12, size: 4 });
  });

  it("fetches the stored blocks it lacks once, and keeps its own newer ones over them", () => {
    const image = new FileImage(0, 12);
    expect(image.missing(0, 4)).toBe(0);
    image.fetched(new Map([[0, bytes(1, 1, 1, 1)]]), [[0, 4]]);
    expect(image.missing(0, 12)).toBe(4);
    image.write(bytes(3, 3, 3, 3), 4);
    expect(image.missing(0, 12)).toBe(8);
    image.fetched(
      new Map([
        [4, bytes(9, 9, 9, 9)],
        [8, bytes(5, 5, 5, 5)],
      ]),
      [[4, 12]],
    );
    expect(image.missing(0, 12)).toBeUndefined();
    const into = new Uint8Array(12);
    expect(image.read(into, 0)).toBe(true);
    expect([...into]).toEqual([1, 1, 1, 1, 3, 3, 3, 3, 5, 5, 5, 5]);
  });

  it("drops the least recently read clean blocks past its limit, never a changed one", () => {
    const image = new FileImage(4, 16, 8);
    const stored = new Map<number, Uint8Array>(
      [0, 4, 8, 12].map((offset) => [offset, bytes(offset, offset, offset, offset)]),
    );
    image.fetched(new Map([...stored].slice(0, 2)), [[0, 8]]);
    image.read(new Uint8Array(4), 0);
    image.write(bytes(9, 9, 9, 9), 12);
    image.fetched(new Map([[8, stored.get(8)!]]), [[8, 12]]);
    // Block 1 was read least recently; the changed block 3 does not count.
    expect(image.missing(0, 16)).toBe(4);
    image.fetched(new Map([[4, stored.get(4)!]]), [[4, 8]]);
    expect(image.missing(0, 16)).toBe(0);
    const changes = image.changes();
    stored.set(12, changes.blocks.get(12)!);
    image.committed(changes);
    // Handed to the store but not yet held by it, block 3 stays though used least recently: a fetch
    // would read its older copy. Block 0 coming in drops block 2 instead.
    image.fetched(new Map([[0, stored.get(0)!]]), [[0, 4]]);
    expect(image.missing(0, 16)).toBe(8);
    expect(image.missing(12, 4)).toBe(undefined);
    image.stored(changes);
    // Stored, block 3 is clean too and goes first: it is fetched again as stored.
    expect(image.missing(12, 4)).toBe(12);
    image.fetched(new Map([[12, stored.get(12)!]]), [[12, 16]]);
    const into = new Uint8Array(4);
    expect(image.read(into, 12)).toBe(true);
    expect([...into]).toEqual([9, 9, 9, 9]);
  });

  it("neither fetches a block cut off by a truncation nor writes part of a block it lacks", () => {
    const image = new FileImage(4, 16);
    image.fetched(new Map([[0, bytes(1, 1, 1, 1)]]), [[0, 4]]);
    // Cut, then grown again: the stored block 1 is gone, though the store still holds it until the commit.
    image.truncate(4);
    image.write(bytes(7, 7, 7, 7), 8);
    expect(image.missing(0, 12)).toBeUndefined();
    expect(() => image.write(bytes(8), 13)).not.toThrow();
    const lacking = new FileImage(4, 16);
    lacking.fetched(new Map([[0, bytes(1, 1, 1, 1)]]), [[0, 4]]);
    expect(() => lacking.write(bytes(8), 9)).toThrow(/before it was fetched/);
    lacking.write(bytes(6, 6, 6, 6), 8);
    expect(lacking.missing(8, 4)).toBeUndefined();
  });
});

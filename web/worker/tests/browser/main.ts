// Test page: drives the real database worker (IndexedDB block store) through the page's client.
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { benchInPage } from "../../bench/inPage.js";
import { DatabaseClient, spawnDatabaseWorker } from "../../src/index.js";
import { IndexedDbBlocks } from "../../src/indexedDbBlocks.js";
import { done, dumpDatabase, inStore, restoreDatabase, type DatabaseDump } from "./idbDump.js";
import {
  STORED_CONVERSATIONS,
  STORED_MESSAGES_EACH,
  STORED_USER,
  storedConversations,
  storedMessages,
} from "./storedData.js";

const client = new DatabaseClient({ spawn: spawnDatabaseWorker });

const KILL_BATCH = 100;
const killConversation = "sg_killed";
const killRows = (batch: number) =>
  Array.from({ length: KILL_BATCH }, (_, offset) => {
    const seq = batch * KILL_BATCH + offset + 1;
    return {
      clientMsgID: `k${seq}`,
      sendID: "a",
      sessionType: 3,
      contentType: 101,
      content: JSON.stringify({ content: `batch ${batch} row ${offset}` }),
      status: 2,
      seq,
      sendTime: 1_700_000_000_000 + seq,
    };
  });

/** A batch as the sync writes it: its messages and its conversation's newest seq, in one transaction. */
const killBatch = (batch: number) => [
  ["batchInsertMessageList", killConversation, JSON.stringify(killRows(batch))],
  ["updateColumnsConversation", killConversation, JSON.stringify({ maxSeq: (batch + 1) * KILL_BATCH })],
];

/** A client of a worker of its own, and its calls answering the data or throwing the error. */
function startWriter() {
  const client = new DatabaseClient({ spawn: spawnDatabaseWorker });
  const answer = async (name: string, ...params: unknown[]) => {
    const record = JSON.parse((await client.call(name, ...params)) as string) as {
      errCode: number;
      errMsg: string;
      data: string;
    };
    if (record.errCode !== 0) throw new Error(`${name}: ${record.errMsg}`);
    return record.data;
  };
  return { client, answer };
}

/** Rows stored of each of the first `batches` batches. */
async function batchCounts(writer: ReturnType<typeof startWriter>, batches: number): Promise<number[]> {
  const seqs = Array.from({ length: batches * KILL_BATCH }, (_, index) => index + 1);
  const rows = JSON.parse(
    await writer.answer("getMessagesBySeqs", killConversation, JSON.stringify(seqs)),
  ) as { seq: number }[];
  const counts = Array.from({ length: batches }, () => 0);
  for (const row of rows) counts[Math.floor((row.seq - 1) / KILL_BATCH)]!++;
  return counts;
}

async function call(
  name: string,
  ...params: unknown[]
): Promise<{ errCode: number; errMsg: string; data: unknown }> {
  return JSON.parse((await client.call(name, ...params)) as string);
}

const steps: Record<string, (argument?: unknown) => Promise<unknown>> = {
  async write() {
    await call("initDB", "u1", "./");
    await call(
      "insertMessage",
      "si_a_b",
      JSON.stringify({
        clientMsgID: "kept",
        sendID: "a",
        recvID: "b",
        sessionType: 1,
        contentType: 101,
        content: '{"content":"survives"}',
        status: 2,
        sendTime: 1_700_000_000_000,
      }),
    );
    await call(
      "insertConversation",
      JSON.stringify({
        conversationID: "si_a_b",
        conversationType: 1,
        userID: "b",
        latestMsgSendTime: 1_700_000_000_000,
      }),
    );
    return call("getMessage", "si_a_b", "kept");
  },
  bench: () => benchInPage(spawnDatabaseWorker, wasmUrl),
  /** Writes what the stored-database fixture holds. */
  async writeStored() {
    await call("initDB", STORED_USER, "./");
    for (const conversationID of STORED_CONVERSATIONS) {
      const rows = storedMessages(conversationID);
      for (let start = 0; start < rows.length; start += 50) {
        await call("batchInsertMessageList", conversationID, JSON.stringify(rows.slice(start, start + 50)));
      }
    }
    for (const conversation of storedConversations()) {
      await call("insertConversation", JSON.stringify(conversation));
    }
    return call("close");
  },
  /** Everything the stored-database fixture holds, as the worker reads it now. */
  async readStored() {
    const opened = await call("initDB", STORED_USER, "./");
    if (opened.errCode !== 0) return { opened };
    const seqs = Array.from({ length: STORED_MESSAGES_EACH }, (_, index) => index + 1);
    const messages: Record<string, unknown> = {};
    for (const conversationID of STORED_CONVERSATIONS) {
      messages[conversationID] = await call("getMessagesBySeqs", conversationID, JSON.stringify(seqs));
    }
    return { messages, conversations: await call("getAllConversationListDB") };
  },
  /**
   * Writes batches and kills the worker while `inFlight` more are written (sent together, unanswered),
   * after each of `delays` (ms), then reopens the database on a fresh worker: answers, per round, the
   * number of stored rows of every batch so far and the newest seq its conversation records.
   */
  async killMidBatch(argument) {
    const { delays, inFlight } = argument as { delays: number[]; inFlight: number };
    const rounds: { acked: number[]; killed: number[]; counts: number[]; maxSeq: number }[] = [];
    const acked: number[] = [];
    let batch = 0;
    let writer = startWriter();
    await writer.answer("initDB", `killed${inFlight}`, "./");
    await writer.answer(
      "insertConversation",
      JSON.stringify({ conversationID: killConversation, maxSeq: 0 }),
    );
    for (const delay of delays) {
      // Two batches written whole before the kill.
      for (let whole = 0; whole < 2; whole++, batch++) {
        await writer.answer("runInTransaction", killBatch(batch));
        acked.push(batch);
      }
      const killed = Array.from({ length: inFlight }, () => batch++);
      for (const sent of killed) void writer.client.call("runInTransaction", killBatch(sent));
      await new Promise((resolve) => setTimeout(resolve, delay));
      writer.client.terminate();

      writer = startWriter();
      await writer.answer("initDB", `killed${inFlight}`, "./");
      const conversation = JSON.parse(await writer.answer("getConversation", killConversation)) as {
        maxSeq: number;
      };
      rounds.push({
        acked: [...acked],
        killed,
        counts: await batchCounts(writer, batch),
        maxSeq: conversation.maxSeq,
      });
    }
    writer.client.terminate();
    return rounds;
  },
  /**
   * Writes three batches, then leaves in the store what the first released store left of a write it
   * never finished (blocks under a lower version, one of them past the end, and the file marked
   * pending), and reopens: answers the rows per batch and what is left of the unfinished write.
   */
  /**
   * Stores three commits in one write (blocks 0-2, then the file cut to one block, then block 1 written
   * again) and reads the file back on a fresh connection: answers its size and each block's first byte.
   */
  async commitsTogether() {
    const name = "zelquin-test-blocks";
    await done(indexedDB.deleteDatabase(name));
    const block = (value: number) => new Uint8Array(8192).fill(value);
    const path = "/sql/together.sqlite";
    const writer = await IndexedDbBlocks.open(name);
    await writer.open(path, true);
    await writer.commit(path, [
      {
        blocks: new Map([0, 1, 2].map((index) => [index * 8192, block(index + 1)])),
        previousSize: 0,
        size: 24576,
      },
      { blocks: new Map(), previousSize: 24576, size: 8192 },
      { blocks: new Map([[8192, block(9)]]), previousSize: 8192, size: 16384 },
    ]);
    const reader = await IndexedDbBlocks.open(name);
    const size = await reader.open(path, false);
    const blocks = await reader.read(path, [[0, 1 << 20]]);
    return { size, blocks: Object.fromEntries([...blocks].map(([offset, data]) => [offset, data[0]])) };
  },
  async unfinishedOldWrite() {
    let writer = startWriter();
    await writer.answer("initDB", "torn", "./");
    for (let batch = 0; batch < 3; batch++)
      await writer.answer("batchInsertMessageList", killConversation, JSON.stringify(killRows(batch)));
    await writer.answer("close");
    writer.client.terminate();

    const path = "/sql/./torn.sqlite";
    await inStore(async (metadata, blocks) => {
      const meta = (await done(metadata.get(path))) as { fileSize: number; version: number };
      const pending = meta.version - 1;
      metadata.put({ ...meta, pendingVersion: pending });
      const garbage = new Uint8Array(8192).fill(0xa5);
      for (const offset of [0, 8192, meta.fileSize])
        blocks.put({ path, offset: -offset, version: pending, data: garbage });
    });

    writer = startWriter();
    await writer.answer("initDB", "torn", "./");
    const counts = await batchCounts(writer, 3);
    writer.client.terminate();
    const left = await inStore(async (metadata, blocks) => {
      const meta = (await done(metadata.get(path))) as { version: number; pendingVersion?: number };
      const versions = (
        (await done(blocks.getAll(IDBKeyRange.bound([path, -Infinity], [path, Infinity])))) as {
          version: number;
        }[]
      ).map((block) => block.version);
      return {
        pending: meta.pendingVersion ?? null,
        older: versions.filter((version) => version < meta.version).length,
      };
    });
    return { counts, ...left };
  },
  /** The files the store holds, by name, with the number of blocks stored under each. */
  storedFiles: () =>
    inStore(async (metadata, blocks) => {
      const names = (await done(metadata.getAllKeys())) as string[];
      const files: Record<string, number> = {};
      for (const name of names)
        files[name] = await done(blocks.count(IDBKeyRange.bound([name, -Infinity], [name, Infinity])));
      return files;
    }),
  dump: () => dumpDatabase("zelquin-db"),
  restore: (dump) => restoreDatabase(dump as DatabaseDump),
  async read() {
    const opened = await call("initDB", "u1", "./");
    if (opened.errCode !== 0) return { opened };
    return {
      message: await call("getMessage", "si_a_b", "kept"),
      conversations: await call("getAllConversationListDB"),
    };
  },
};

(globalThis as unknown as { runStep: (name: string, argument?: unknown) => Promise<unknown> }).runStep = (
  name,
  argument,
) => steps[name]!(argument);

// Test page: drives the real database worker (IndexedDB block store) through the page's client.
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { benchInPage } from "../../bench/inPage.js";
import { DatabaseClient, spawnDatabaseWorker } from "../../src/index.js";
import { dumpDatabase, restoreDatabase, type DatabaseDump } from "./idbDump.js";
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
   * Writes batches and kills the worker in the middle of one, after each of `delays` (ms), then reopens
   * the database on a fresh worker: answers, per round, the number of stored rows of every batch so far.
   */
  async killMidBatch(delays) {
    const rounds: { acked: number[]; killed: number; counts: number[] }[] = [];
    const acked: number[] = [];
    let batch = 0;
    let writer = new DatabaseClient({ spawn: spawnDatabaseWorker });
    const answer = async (name: string, ...params: unknown[]) => {
      const record = JSON.parse((await writer.call(name, ...params)) as string) as {
        errCode: number;
        errMsg: string;
        data: string;
      };
      if (record.errCode !== 0) throw new Error(`${name}: ${record.errMsg}`);
      return record.data;
    };
    await answer("initDB", "killed", "./");
    for (const delay of delays as number[]) {
      // Two batches written whole before the kill.
      for (let whole = 0; whole < 2; whole++, batch++) {
        await answer("batchInsertMessageList", killConversation, JSON.stringify(killRows(batch)));
        acked.push(batch);
      }
      const killed = batch++;
      void writer.call("batchInsertMessageList", killConversation, JSON.stringify(killRows(killed)));
      await new Promise((resolve) => setTimeout(resolve, delay));
      writer.terminate();

      writer = new DatabaseClient({ spawn: spawnDatabaseWorker });
      await answer("initDB", "killed", "./");
      const seqs = Array.from({ length: batch * KILL_BATCH }, (_, index) => index + 1);
      const rows = JSON.parse(await answer("getMessagesBySeqs", killConversation, JSON.stringify(seqs))) as {
        seq: number;
      }[];
      const counts = Array.from({ length: batch }, () => 0);
      for (const row of rows) counts[Math.floor((row.seq - 1) / KILL_BATCH)]!++;
      rounds.push({ acked: [...acked], killed, counts });
    }
    writer.terminate();
    return rounds;
  },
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

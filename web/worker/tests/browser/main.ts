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

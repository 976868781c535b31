// Test page: drives the real database worker (IndexedDB block store) through the page's client.
import { runWorkload } from "../../bench/workload.js";
import { DatabaseClient, spawnDatabaseWorker } from "../../src/index.js";

const client = new DatabaseClient({ spawn: spawnDatabaseWorker });

async function call(
  name: string,
  ...params: unknown[]
): Promise<{ errCode: number; errMsg: string; data: unknown }> {
  return JSON.parse((await client.call(name, ...params)) as string);
}

const steps: Record<string, () => Promise<unknown>> = {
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
  bench: () =>
    runWorkload(
      (name, ...params) => client.call(name, ...params),
      () => performance.now(),
      `bench-${Date.now()}`,
    ),
  async read() {
    const opened = await call("initDB", "u1", "./");
    if (opened.errCode !== 0) return { opened };
    return {
      message: await call("getMessage", "si_a_b", "kept"),
      conversations: await call("getAllConversationListDB"),
    };
  },
};

(globalThis as unknown as { runStep: (name: string) => Promise<unknown> }).runStep = (name) => steps[name]!();

import { resolveObjectURL } from "node:buffer";
import { SQLITE_IOERR, SQLiteError } from "@journeyapps/wa-sqlite";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Answer } from "../src/answer.js";
import { DatabaseClient } from "../src/client.js";
import { DatabaseWorker } from "../src/databaseWorker.js";
import { createTableSql, SCHEMA_STAMP, TABLES, withoutLateColumns } from "../src/schema.js";
import { spawnInProcess, type SpawnedWorker } from "./harness.js";
import { loadMemoryEngine } from "./memoryEngine.js";

let spawned: SpawnedWorker[];
let client: DatabaseClient;

async function call(name: string, ...params: unknown[]): Promise<Answer> {
  const answer = await client.call(name, ...params);
  if (typeof answer !== "string") throw new Error("expected an answer record");
  return JSON.parse(answer) as Answer;
}

async function data<T>(name: string, ...params: unknown[]): Promise<T> {
  const answer = await call(name, ...params);
  expect(answer.errCode, answer.errMsg).toBe(0);
  if (typeof answer.data !== "string") return answer.data as T;
  try {
    return JSON.parse(answer.data) as T;
  } catch {
    return answer.data as T;
  }
}

const message = (id: string, sendTime: number, extra: Record<string, unknown> = {}) => ({
  clientMsgID: id,
  sendID: "a",
  recvID: "b",
  sessionType: 1,
  contentType: 101,
  content: JSON.stringify({ content: id }),
  status: 2,
  sendTime,
  seq: sendTime,
  isRead: false,
  ...extra,
});

beforeEach(() => {
  spawned = [];
  client = new DatabaseClient({
    spawn: () => {
      const worker = spawnInProcess();
      spawned.push(worker);
      return worker;
    },
  });
});

afterEach(() => client.terminate());

// The memory engine, noting each open and close of a file and each statement run; the first `failing`
// opens fail.
async function notingWorker(failing = 0) {
  const engine = await loadMemoryEngine();
  const opens: string[] = [];
  const closes: string[] = [];
  const statements: string[] = [];
  let failures = failing;
  const worker = new DatabaseWorker({
    loadEngine: async () => ({
      ...engine,
      open: async (path) => {
        opens.push(path);
        if (failures-- > 0) throw new SQLiteError("disk I/O error", SQLITE_IOERR);
        const connection = await engine.open(path);
        return {
          ...connection,
          query: (sql, params) => (statements.push(sql), connection.query(sql, params)),
          close: () => (closes.push(path), connection.close()),
        };
      },
    }),
  });
  const answer = async (method: string, ...params: unknown[]) => {
    const outcome = await worker.handle(method, params);
    const settled = "later" in outcome ? await outcome.later : outcome;
    return (settled as { result: Answer }).result;
  };
  return { answer, opens, closes, statements, engine, worker };
}

describe("initDB", () => {
  it("creates every table of the schema, and a second initDB changes nothing", async () => {
    const created = await data<{ table: string; created: boolean }[]>("initDB", "u1", "./");
    expect(created.every((entry) => entry.created)).toBe(true);
    const tables = await data<string[]>("getExistedTables");
    expect(tables).toEqual(
      Object.values(TABLES)
        .map((table) => table.name)
        .sort(),
    );
    const worker = spawned[0]!.database;
    expect((await worker.exec("PRAGMA page_size")).data).toBe('[{"page_size":8192}]');
    expect((await worker.exec("PRAGMA journal_mode")).data).toBe('[{"journal_mode":"memory"}]');
    const again = await data<{ created: boolean }[]>("initDB", "u1", "./");
    expect(again.some((entry) => entry.created)).toBe(false);
  });

  it("exports the whole open database file as a download address", async () => {
    expect(await call("exportDB")).toMatchObject({ errCode: 10001 });
    await data("initDB", "u1", "./");
    await data("insertMessage", "si_a_b", JSON.stringify(message("m1", 1)));
    const address = await data<string>("exportDB");
    const bytes = new Uint8Array(await resolveObjectURL(address)!.arrayBuffer());
    expect(new TextDecoder().decode(bytes.subarray(0, 16))).toBe("SQLite format 3\0");
    expect((bytes[16]! << 8) | bytes[17]!).toBe(8192);
    expect(bytes.length % 8192).toBe(0);
    expect(bytes.length).toBeGreaterThan(8192 * Object.keys(TABLES).length);
  });

  it("refuses to open without a user id", async () => {
    const answer = await call("initDB", "", "./");
    expect(answer.errCode).toBe(10001);
    expect(JSON.parse(answer.errMsg)).toEqual({ message: "must speciefic database file" });
  });

  it("starts loading the engine when told where it is, and opens with that load", async () => {
    const engine = await loadMemoryEngine();
    const loads: string[] = [];
    let failNext = true;
    const worker = new DatabaseWorker({
      loadEngine: async (path) => {
        loads.push(path);
        if (failNext) {
          failNext = false;
          throw new Error("no such module");
        }
        return engine;
      },
    });
    await worker.handle("setSqlWasmPath", ["/first.wasm"]);
    expect(loads).toEqual(["/first.wasm"]);
    // the failed early load is tried again by the open, which then keeps its engine
    expect(await worker.handle("initDB", ["u1", "./"])).toMatchObject({ result: { errCode: 0 } });
    await worker.handle("setSqlWasmPath", ["/second.wasm"]);
    expect(await worker.handle("initDB", ["u2", "./"])).toMatchObject({ result: { errCode: 0 } });
    expect(loads).toEqual(["/first.wasm", "/first.wasm"]);
  });

  it("answers engineReady once the engine has loaded, or with why it could not", async () => {
    const engine = await loadMemoryEngine();
    let fail = true;
    const worker = new DatabaseWorker({
      loadEngine: async () => {
        if (fail) throw new Error("no such module");
        return engine;
      },
    });
    await worker.handle("setSqlWasmPath", ["/sql.wasm"]);
    const failed = (await worker.handle("engineReady", [])) as {
      result: { errCode: number; errMsg: string };
    };
    expect(failed.result.errCode).not.toBe(0);
    expect(failed.result.errMsg).toContain("cannot load the database engine: no such module");
    fail = false;
    expect(await worker.handle("engineReady", [])).toMatchObject({ result: { errCode: 0 } });
  });

  it("adds the four late columns to an older database, and does not fail on them the next time", async () => {
    const engine = await loadMemoryEngine();
    const worker = new DatabaseWorker({ loadEngine: async () => engine });
    // an older version's database: the four tables without their late columns, holding a row
    const old = await engine.open("/sql/./old.sqlite");
    for (const name of ["friends", "groups", "appSdkVersion", "users"] as const) {
      await old.query(createTableSql(TABLES[name].name, withoutLateColumns(TABLES[name])));
    }
    await old.query(`insert into local_users (user_id, name) values ('u', 'Ann')`);
    await old.close();

    for (let round = 0; round < 2; round++) {
      const opened = await worker.handle("initDB", ["old", "./"]);
      expect(opened).toMatchObject({ result: { errCode: 0 } });
    }
    const user = await worker.handle("getLoginUser", ["u"]);
    expect(user).toMatchObject({ result: { errCode: 0 } });
    expect(JSON.parse((user as { result: Answer }).result.data as string)).toMatchObject({
      userID: "u",
      name: "Ann",
      addFriendPermission: null,
    });
    for (const [table, column] of [
      ["local_friends", "is_pinned"],
      ["local_groups", "display_is_read"],
      ["local_app_sdk_version", "installed"],
      ["local_users", "add_friend_permission"],
    ]) {
      const columns = await worker.exec(`select name from pragma_table_info('${table}')`);
      expect(columns.data).toContain(`"${column}"`);
    }
  });
  const looksOver = (sql: string) => sql.includes("sqlite_master") || sql.startsWith("create table");

  it("stamps the file once its schema is complete, and spares a stamped file the look over", async () => {
    const { statements, worker } = await notingWorker();
    expect(await worker.handle("initDB", ["u1", "./"])).toMatchObject({ result: { errCode: 0 } });
    expect(statements.filter(looksOver).length).toBeGreaterThan(0);
    expect(await worker.exec("PRAGMA user_version")).toMatchObject({
      data: JSON.stringify([{ user_version: SCHEMA_STAMP }]),
    });
    await worker.handle("close", []);
    statements.length = 0;
    const again = (await worker.handle("initDB", ["u1", "./"])) as { result: Answer };
    expect(statements.filter(looksOver)).toEqual([]);
    const results = JSON.parse(again.result.data as string) as { table: string; created: boolean }[];
    expect(results).toEqual(Object.values(TABLES).map((table) => ({ table: table.name, created: false })));
  });

  it("looks over a file stamped by another schema, and stamps it with this one", async () => {
    const { engine, worker } = await notingWorker();
    const other = await engine.open("/sql/./other.sqlite");
    await other.query(createTableSql(TABLES.users.name, withoutLateColumns(TABLES.users)));
    await other.query(`PRAGMA user_version=${SCHEMA_STAMP === 1 ? 2 : SCHEMA_STAMP - 1}`);
    await other.close();
    const opened = (await worker.handle("initDB", ["other", "./"])) as { result: Answer };
    const results = JSON.parse(opened.result.data as string) as { table: string; created: boolean }[];
    expect(results.filter((entry) => !entry.created).map((entry) => entry.table)).toEqual([
      TABLES.users.name,
    ]);
    const columns = await worker.exec(`select name from pragma_table_info('local_users')`);
    expect(columns.data).toContain('"add_friend_permission"');
    expect(await worker.exec("PRAGMA user_version")).toMatchObject({
      data: JSON.stringify([{ user_version: SCHEMA_STAMP }]),
    });
  });
});

describe("opening ahead of the login", () => {
  const U1 = "/sql/./u1.sqlite";
  const U2 = "/sql/./u2.sqlite";

  it("lets the login's open take the database opened for it, once, and nothing reach it before", async () => {
    const { answer, opens, closes } = await notingWorker();
    expect(await answer("prepareDB", "u1", "./")).toMatchObject({ errCode: 0 });
    expect(await answer("getExistedTables")).toMatchObject({ errCode: 10001 });
    const taken = await answer("initDB", "u1", "./");
    expect(opens).toEqual([U1]);
    // the answer of the open that made the tables, as an open of its own would have given it
    expect((JSON.parse(taken.data as string) as { created: boolean }[]).every((entry) => entry.created)).toBe(
      true,
    );
    expect(await answer("insertMessage", "si_a_b", JSON.stringify(message("m1", 1)))).toMatchObject({
      errCode: 0,
    });
    expect(await answer("close")).toMatchObject({ errCode: 0 });
    const again = await answer("initDB", "u1", "./");
    expect(opens).toEqual([U1, U1]);
    expect(closes).toEqual([U1]);
    expect((JSON.parse(again.data as string) as { created: boolean }[]).some((entry) => entry.created)).toBe(
      false,
    );
  });

  it("closes a database opened for another account than the one logging in", async () => {
    const { answer, opens, closes } = await notingWorker();
    await answer("prepareDB", "u1", "./");
    await answer("initDB", "u2", "./");
    expect(opens).toEqual([U1, U2]);
    expect(closes).toEqual([U1]);
    await answer("insertMessage", "si_a_b", JSON.stringify(message("m1", 1)));
    await answer("close");
    // the message went to the second account's file
    await answer("initDB", "u1", "./");
    expect(await answer("getMessage", "si_a_b", "m1")).toMatchObject({ errCode: 10002 });
  });

  it("leaves an open database alone, and a logout closes one no login took", async () => {
    const { answer, opens, closes } = await notingWorker();
    await answer("initDB", "u1", "./");
    expect(await answer("prepareDB", "u2", "./")).toMatchObject({ errCode: 0 });
    expect(opens).toEqual([U1]);
    await answer("close");
    await answer("prepareDB", "u2", "./");
    await answer("close");
    expect(closes).toEqual([U1, U2]);
    await answer("initDB", "u2", "./");
    expect(opens).toEqual([U1, U2, U2]);
  });

  it.each([
    ["succeeds", 1, 0],
    ["fails with its own error", 2, 10001],
  ])("after a failed open ahead, the login opens the database itself and %s", async (_, failing, code) => {
    const { answer, opens } = await notingWorker(failing);
    const early = await answer("prepareDB", "u1", "./");
    expect(early.errCode).toBe(10001);
    const own = await answer("initDB", "u1", "./");
    expect(opens).toEqual([U1, U1]);
    expect(own.errCode).toBe(code);
    if (code !== 0) expect(own.errMsg).toContain("disk I/O error");
  });
});

describe("messages", () => {
  beforeEach(async () => {
    await data("initDB", "u1", "./");
  });

  it("creates a conversation's message table on first touch and answers an empty result", async () => {
    expect(await data("getMessageList", "si_a_b", 20, 0, false)).toEqual([]);
    expect(await data<string[]>("getExistedTables")).toContain("chat_logs_si_a_b");
  });

  it("answers 10002 with the missing message's id, and the stored record with booleans as flags", async () => {
    expect(await call("getMessage", "si_a_b", "nope")).toEqual({
      data: "{}",
      errCode: 10002,
      errMsg: "no message with id nope",
    });
    await data("insertMessage", "si_a_b", JSON.stringify(message("m1", 1_700_000_000_123)));
    const stored = await data<Record<string, unknown>>("getMessage", "si_a_b", "m1");
    expect(stored).toMatchObject({
      clientMsgID: "m1",
      sendID: "a",
      sendTime: 1_700_000_000_123,
      isRead: false,
      isReact: false,
      senderFaceURL: null,
    });
    await data(
      "updateColumnsMessage",
      "si_a_b",
      "m1",
      JSON.stringify({ isRead: true, localEx: "x", notAColumn: "1" }),
    );
    expect(await data("getMessage", "si_a_b", "m1")).toMatchObject({ isRead: true, localEx: "x" });
    expect((await call("updateColumnsMessage", "si_a_b", "gone", "{}")).errCode).toBe(10002);
  });

  it("pages history newest first, skips deleted rows, and finds by seq and client id", async () => {
    const rows = Array.from({ length: 30 }, (_, index) =>
      message(`m${index}`, 1000 + index, index === 29 ? { status: 4 } : {}),
    );
    await data("batchInsertMessageList", "g_7", JSON.stringify(rows));
    const first = await data<{ clientMsgID: string }[]>("getMessageList", "g_7", 20, 0, false);
    expect(first.map((row) => row.clientMsgID)).toEqual(
      Array.from({ length: 20 }, (_, index) => `m${28 - index}`),
    );
    const second = await data<{ clientMsgID: string }[]>("getMessageList", "g_7", 20, 1009, false);
    expect(second.map((row) => row.clientMsgID)).toEqual(
      Array.from({ length: 9 }, (_, index) => `m${8 - index}`),
    );
    expect((await data<{ seq: number }>("getLatestActiveMessage", "g_7", false)).seq).toBe(1028);
    expect((await data<{ seq: number }>("getLatestActiveMessage", "g_7", true)).seq).toBe(1000);
    // Asked for many conversations in one transaction: a conversation with nothing shown answers 0.
    const latestSeqs = await data<unknown[]>("runInTransaction", [
      ["getLatestActiveMessageSeq", "g_7"],
      ["getLatestActiveMessageSeq", "g_none"],
    ]);
    expect(latestSeqs).toEqual([1028, 0]);
    expect((await data<unknown[]>("getMessagesBySeqs", "g_7", "[1003, 1004, 99]")).length).toBe(2);
    expect((await data<unknown[]>("getMessagesByClientMsgIDs", "g_7", '["m1"]')).length).toBe(1);
    expect(await data("checkConversationNormalMsgSeq", "g_7")).toBe(1029);
  });

  it("writes each row of a batch whose rows name different columns with its own values", async () => {
    const rows = [
      message("a", 1, { localEx: "la" }),
      message("b", 2),
      message("c", 3, { localEx: "lc", isRead: true }),
      message("d", 4, { localEx: "ld", isRead: false }),
    ];
    await data("batchInsertMessageList", "g_7", JSON.stringify(rows));
    for (const row of rows) expect(await data("getMessage", "g_7", row.clientMsgID)).toMatchObject(row);
  });

  it("marks a conversation read for what others sent, leaving the own messages' read marks", async () => {
    const rows = [
      message("theirs", 1),
      message("mine", 2, { sendID: "b", recvID: "a" }),
      message("mine-read", 3, { sendID: "b", recvID: "a", isRead: true }),
    ];
    await data("batchInsertMessageList", "si_a_b", JSON.stringify(rows));
    expect(await data("markConversationAllMessageAsRead", "si_a_b", "b")).toBe(1);
    const marks = await Promise.all(
      rows.map(
        async (row) => (await data<{ isRead: boolean }>("getMessage", "si_a_b", row.clientMsgID)).isRead,
      ),
    );
    expect(marks).toEqual([true, false, true]);
  });

  it("marks the sender's messages read up to a receipt's read mark and those it names", async () => {
    const rows = [1, 2, 3, 4, 5].map((seq) =>
      message(`m${seq}`, seq, seq === 2 ? {} : { sendID: "b", recvID: "a" }),
    );
    await data(
      "batchInsertMessageList",
      "si_a_b",
      JSON.stringify([...rows, message("unsent", 0, { sendID: "b", seq: 0 })]),
    );
    expect(await data("markSentMessagesRead", "si_a_b", "b", 3, "[5]")).toBe(3);
    const marks = await Promise.all(
      ["m1", "m2", "m3", "m4", "m5", "unsent"].map(
        async (id) => (await data<{ isRead: boolean }>("getMessage", "si_a_b", id)).isRead,
      ),
    );
    expect(marks).toEqual([true, false, true, false, true, false]);
  });

  it("writes a batch whole or not at all", async () => {
    const answer = await call(
      "batchInsertMessageList",
      "g_7",
      JSON.stringify([message("x", 1), message("x", 2)]),
    );
    expect(answer.errCode).toBe(10001);
    expect(JSON.parse(answer.errMsg).message).toMatch(/UNIQUE/);
    expect(await data("getMessageList", "g_7", 20, 0, false)).toEqual([]);
  });

  it.each(['si_a_b"; drop table local_users; --', "g_1 or 1=1", "../../etc", "", 42, null])(
    "refuses the hostile conversation id %j and leaves the database as it was",
    async (id) => {
      const before = await data<string[]>("getExistedTables");
      const answer = await call("getMessageList", id, 20, 0, false);
      expect(answer.errCode).toBe(10001);
      expect(JSON.parse(answer.errMsg).message).toMatch(/^invalid conversation id/);
      expect(await data<string[]>("getExistedTables")).toEqual(before);
    },
  );

  it("keeps hostile texts as values", async () => {
    const hostile = "'); drop table local_users; --";
    await data("insertMessage", "si_a_b", JSON.stringify(message(hostile, 5)));
    expect(await data("getMessage", "si_a_b", hostile)).toMatchObject({ clientMsgID: hostile });
    expect(await data<unknown[]>("searchMessageByKeyword", "si_a_b", "%", 0, 10, 0, 10)).toEqual([]);
    expect(await data<string[]>("getExistedTables")).toContain("local_users");
  });
});

describe("operations in one transaction", () => {
  beforeEach(async () => {
    await data("initDB", "u1", "./");
  });

  const batch = (...ids: string[]) => [
    "batchInsertMessageList",
    "sg_new",
    ids.map((id, i) => message(id, i + 1)),
  ];
  const conversation = (unreadCount: number) => ({
    conversationID: "sg_new",
    conversationType: 3,
    unreadCount,
  });

  it("writes a batch and its conversation together and answers each operation's result", async () => {
    await data("insertMessage", "si_a_b", JSON.stringify(message("old", 1)));
    const results = await data<unknown[]>("runInTransaction", [
      batch("m1", "m2"),
      ["insertConversation", JSON.stringify(conversation(2))],
      ["updateColumnsConversation", "sg_new", { maxSeq: 2 }],
      ["getMessage", "si_a_b", "old"],
    ]);
    expect(results).toHaveLength(4);
    expect(results[3]).toMatchObject({ clientMsgID: "old" });
    const stored = await data<{ clientMsgID: string }[]>("getMessageList", "sg_new", 20, 0, false);
    expect(stored.map((row) => row.clientMsgID)).toEqual(["m2", "m1"]);
    expect(await data("getConversation", "sg_new")).toMatchObject({ unreadCount: 2, maxSeq: 2 });
  });

  it.each([
    ["a statement fails", ["insertConversation", JSON.stringify(conversation(1))], 10001],
    ["a row is missing", ["updateColumnsConversation", "sg_none", { maxSeq: 2 }], 10002],
    ["a set-up method", ["initDB", "u2", "./"], 10001],
    ["the diagnostic exec", ["exec", "drop table local_users"], 10001],
    ["an unknown name", ["dropEverything"], 10001],
    ["no list", "batchInsertMessageList", 10001],
  ])("keeps nothing of the batch when %s", async (_, failing, errCode) => {
    await data("insertConversation", JSON.stringify(conversation(0)));
    const answer = await call("runInTransaction", [batch("m1", "m2"), failing]);
    expect(answer.errCode).toBe(errCode);
    expect(await data("getMessageList", "sg_new", 20, 0, false)).toEqual([]);
    expect(await data<string[]>("getExistedTables")).toContain("local_users");
    // The conversation's message table made inside went with the rollback and is made again.
    await data("insertMessage", "sg_new", JSON.stringify(message("m3", 3)));
    expect(await data("getMessage", "sg_new", "m3")).toMatchObject({ clientMsgID: "m3" });
  });
});

describe("message search", () => {
  const content = (type: number, body: Record<string, unknown>, id: string, sendTime: number) =>
    message(id, sendTime, { contentType: type, content: JSON.stringify(body) });
  beforeEach(async () => {
    await data("initDB", "u1", "./");
    const rows = [
      content(101, { content: "lunch at noon" }, "text", 1),
      content(102, { sourcePicture: { url: "https://x/pic.jpg", uuid: "content" } }, "picture", 2),
      content(105, { fileName: "Budget_2026.pdf", sourceUrl: "https://x/f" }, "file", 3),
      content(106, { text: "@Ben lunch?", atUserList: ["b"] }, "mention", 4),
      content(101, { content: "100% sure" }, "percent", 5),
      message("plain", 6, { content: "not json lunch" }),
      message("gone", 7, { content: JSON.stringify({ content: "lunch" }), status: 4 }),
    ];
    await data("batchInsertMessageList", "si_a_b", JSON.stringify(rows));
  });

  it.each([
    ["a word in texts and mention text, newest first", "LUNCH", [], ["mention", "text"]],
    ["only in JSON keys", "content", [], []],
    ["only in an address", "url", [], []],
    ["a file's name", "budget_", [], ["file"]],
    ["LIKE wildcards as plain characters", "0%", [], ["percent"]],
    ["a type filter", "lunch", [101], ["text"]],
    ["a type without visible text", "pic", [102], []],
    ["every message of the types without a keyword", "", [102, 105], ["file", "picture"]],
  ])("finds %s", async (_case, keyword, types, expected) => {
    const rows = await data<{ clientMsgID: string }[]>(
      "searchMessageByKeyword",
      "si_a_b",
      keyword,
      0,
      100,
      0,
      10,
      JSON.stringify(types),
    );
    expect(rows.map((row) => row.clientMsgID)).toEqual(expected);
  });

  it("pages the matches and refuses a search without keyword and types", async () => {
    const page = (offset: number) =>
      data<{ clientMsgID: string }[]>(
        "searchMessageByKeyword",
        "si_a_b",
        "",
        0,
        100,
        offset,
        2,
        "[101,105,106]",
      );
    expect((await page(0)).map((row) => row.clientMsgID)).toEqual(["plain", "percent"]);
    expect((await page(2)).map((row) => row.clientMsgID)).toEqual(["mention", "file"]);
    const refused = await call("searchMessageByKeyword", "si_a_b", "", 0, 100, 0, 10, "[]");
    expect(refused.errCode).not.toBe(0);
  });
});

describe("message search over many conversations", () => {
  const text = (id: string, sendTime: number, body: string) =>
    message(id, sendTime, { content: JSON.stringify({ content: body }) });
  type Found = { conversationID: string; messages: { clientMsgID: string }[] }[];
  const search = (ids: unknown, keyword: string, offset = 0, count = 10, types = "[]") =>
    data<Found>("searchMessagesOfConversations", JSON.stringify(ids), keyword, 0, 100, offset, count, types);
  const idsOf = (found: Found) =>
    found.map(({ conversationID, messages }) => [conversationID, messages.map((row) => row.clientMsgID)]);

  beforeEach(async () => {
    await data("initDB", "u1", "./");
    await data(
      "batchInsertMessageList",
      "si_a_b",
      JSON.stringify([
        text("ab1", 1, "lunch"),
        text("ab2", 3, "Lunch again"),
        text("ab3", 5, "dinner"),
        // Escaped in the stored JSON: found through its visible text all the same.
        message("ab4", 7, { content: '{"content":"l\\u0075nch \\"quoted\\""}' }),
        message("ab5", 9, { contentType: 105, content: JSON.stringify({ fileName: "lunch.pdf" }) }),
      ]),
    );
    await data("batchInsertMessageList", "sg_g1", JSON.stringify([text("g1", 2, "lunch in the group")]));
    await data("batchInsertMessageList", "si_a_c", JSON.stringify([text("ac1", 4, "nothing here")]));
  });

  it.each([
    [
      "matches of every conversation asked, in the order asked, each newest first",
      ["sg_g1", "si_a_c", "si_a_b"],
      "lunch",
      [
        ["sg_g1", ["g1"]],
        ["si_a_b", ["ab5", "ab4", "ab2", "ab1"]],
      ],
    ],
    ["only the conversations asked", ["si_a_c", "sg_g1"], "lunch", [["sg_g1", ["g1"]]]],
    ["a keyword only in the JSON keys", ["si_a_b", "sg_g1"], "content", []],
    ["a quote escaped in the JSON", ["si_a_b"], '"quoted"', [["si_a_b", ["ab4"]]]],
    ["LIKE wildcards as plain characters", ["si_a_b", "sg_g1"], "l_nch", []],
    ["a conversation asked twice, once", ["sg_g1", "sg_g1"], "lunch", [["sg_g1", ["g1"]]]],
  ])("finds %s", async (_case, ids, keyword, expected) => {
    expect(idsOf(await search(ids, keyword))).toEqual(expected);
  });

  it("pages each conversation on its own and keeps the type filter", async () => {
    const ids = ["si_a_b", "sg_g1"];
    expect(idsOf(await search(ids, "lunch", 0, 2, "[101]"))).toEqual([
      ["si_a_b", ["ab4", "ab2"]],
      ["sg_g1", ["g1"]],
    ]);
    expect(idsOf(await search(ids, "lunch", 2, 2, "[101]"))).toEqual([["si_a_b", ["ab1"]]]);
    expect(idsOf(await search(ids, "", 0, 10, "[105]"))).toEqual([["si_a_b", ["ab5"]]]);
  });

  it("searches more conversations than one statement holds", async () => {
    const ids = Array.from({ length: 260 }, (_, index) => `si_a_p${index}`);
    for (const id of [ids[0]!, ids[255]!])
      await data("insertMessage", id, JSON.stringify(text(`in-${id}`, 1, "lunch")));
    expect(idsOf(await search(ids, "lunch"))).toEqual([
      [ids[0], [`in-${ids[0]}`]],
      [ids[255], [`in-${ids[255]}`]],
    ]);
  });

  it("makes no table for a conversation without messages and takes hostile ids as absent", async () => {
    const before = await data<string[]>("getExistedTables");
    const hostile = ['si_a_b"; drop table local_users; --', "../x", "si_none"];
    expect(idsOf(await search([...hostile, "sg_g1"], "lunch"))).toEqual([["sg_g1", ["g1"]]]);
    expect(await data<string[]>("getExistedTables")).toEqual(before);
    const refused = await call("searchMessagesOfConversations", "[1]", "lunch", 0, 100, 0, 10, "[]");
    expect(refused.errCode).toBe(10001);
    const empty = await call("searchMessagesOfConversations", '["si_a_b"]', "", 0, 100, 0, 10, "[]");
    expect(empty.errCode).toBe(10001);
  });
});

describe("conversations and contacts", () => {
  beforeEach(async () => {
    await data("initDB", "u1", "./");
  });

  it("lists conversations pinned first then newest, with flags as booleans, and sums notifying unread", async () => {
    const conversations = [
      {
        conversationID: "si_a_b",
        conversationType: 1,
        latestMsgSendTime: 10,
        unreadCount: 2,
        recvMsgOpt: 0,
        isPinned: false,
      },
      {
        conversationID: "g_1",
        conversationType: 2,
        latestMsgSendTime: 5,
        unreadCount: 3,
        recvMsgOpt: 0,
        isPinned: true,
      },
      {
        conversationID: "g_2",
        conversationType: 2,
        latestMsgSendTime: 20,
        unreadCount: 7,
        recvMsgOpt: 1,
        isPinned: false,
      },
      {
        conversationID: "g_3",
        conversationType: 2,
        latestMsgSendTime: 0,
        unreadCount: 1,
        recvMsgOpt: 0,
        isPinned: false,
      },
      // Stored by an older build without a receive option: it notifies, as the default does.
      { conversationID: "g_4", conversationType: 2, latestMsgSendTime: 1, unreadCount: 4, isPinned: false },
    ];
    await data("batchInsertConversationList", JSON.stringify(conversations));
    const page = await data<{ conversationID: string; isPinned: unknown }[]>(
      "getConversationListSplitDB",
      0,
      2,
    );
    expect(page.map((entry) => entry.conversationID)).toEqual(["g_1", "g_2"]);
    expect(page[0]!.isPinned).toBe(true);
    expect((await data<unknown[]>("getAllConversationListDB")).length).toBe(4);
    expect(await data("getTotalUnreadMsgCountDB")).toBe(10);
    await data("updateConversation", JSON.stringify({ conversationID: "g_1", unreadCount: 0 }));
    await data("updateColumnsConversation", "si_a_b", JSON.stringify({ showName: "Bob" }));
    expect(await data("getConversation", "si_a_b")).toMatchObject({ showName: "Bob", unreadCount: 2 });
    expect(await data("getTotalUnreadMsgCountDB")).toBe(7);
    expect(await call("getConversation", "g_9")).toMatchObject({
      errCode: 10002,
      errMsg: "no conversation with id g_9",
    });
  });

  it("answers not found for a missing group and keeps members in role order", async () => {
    expect(await call("getGroupInfoByGroupID", "g9")).toMatchObject({
      errCode: 10002,
      errMsg: "no group with id g9",
    });
    await data("insertGroup", JSON.stringify({ groupID: "g9", name: "Nine", displayIsRead: 1 }));
    expect(await data("getGroupInfoByGroupID", "g9")).toMatchObject({ groupID: "g9", name: "Nine" });
    await data(
      "batchInsertGroupMember",
      JSON.stringify([
        { groupID: "g9", userID: "m", roleLevel: 20, joinTime: 1, nickname: "Mo" },
        { groupID: "g9", userID: "o", roleLevel: 100, joinTime: 2, nickname: "Ola" },
        { groupID: "g9", userID: "d", roleLevel: 60, joinTime: 3, nickname: "Dee" },
      ]),
    );
    const admins = await data<{ userID: string }[]>("getGroupMemberOwnerAndAdminDB", "g9");
    expect(admins.map((member) => member.userID)).toEqual(["o", "d"]);
    const found = await data<{ userID: string }[]>("searchGroupMembersDB", "o", "g9", true, false, 0, 10);
    expect(found.map((member) => member.userID)).toEqual(["o", "m"]);
    expect(await data("getGroupMemberCount", "g9")).toBe(3);
  });

  it("keeps friends and the blacklist per owner", async () => {
    await data(
      "insertFriend",
      JSON.stringify({ ownerUserID: "u1", friendUserID: "f", name: "Fay", isPinned: true }),
    );
    await data("insertBlack", JSON.stringify({ ownerUserID: "u1", blockUserID: "x" }));
    expect(await data<unknown[]>("getAllFriendList", "u1")).toHaveLength(1);
    expect(await data<string[]>("getBlackListUserID", "u1")).toEqual(["x"]);
    await data("deleteFriendDB", "f", "u1");
    expect(await data<unknown[]>("getAllFriendList", "u1")).toHaveLength(0);
    expect(await data<unknown[]>("getBlackListDB", "u1")).toHaveLength(1);
  });

  it("keeps sync versions, notification seqs, the sending list, the app version and uploads", async () => {
    await data(
      "setVersionSync",
      JSON.stringify({
        tableName: "local_friends",
        entityID: "u1",
        versionID: "v",
        version: 3,
        idList: '["f"]',
      }),
    );
    expect(await data("getVersionSync", "local_friends", "u1")).toMatchObject({
      versionID: "v",
      version: 3,
      idList: '["f"]',
    });
    await data("batchInsertNotificationSeq", JSON.stringify([{ conversationID: "n_u1", seq: 4 }]));
    await data("setNotificationSeq", "n_u1", 9);
    expect(await data("getNotificationAllSeqs")).toEqual([{ conversationID: "n_u1", seq: 9 }]);
    await data("insertSendingMessage", JSON.stringify({ conversationID: "si_a_b", clientMsgID: "c" }));
    expect(await data<unknown[]>("getAllSendingMessages")).toHaveLength(1);
    await data("setAppSDKVersion", JSON.stringify({ version: "1.0", installed: true }));
    expect(await data("getAppSDKVersion")).toEqual({ version: "1.0", installed: 1 });
    expect((await call("getUpload", "h")).errCode).toBe(10002);
    await data("insertUpload", JSON.stringify({ partHash: "h", uploadID: "up", expireTime: 1 }));
    expect(await data("getUpload", "h")).toMatchObject({ partHash: "h", uploadID: "up" });
  });
});

describe("channel", () => {
  it("answers Method not found for an unknown name and for the diagnostic exec", async () => {
    for (const name of ["dropEverything", "exec", "toString", "__proto__"]) {
      await expect(client.call(name, "select 1")).rejects.toEqual({
        code: -32601,
        message: "Method not found",
        data: name,
      });
    }
  });

  it("serves the file map: open gives the size, read a byte range, an unknown uuid is not found", async () => {
    const file = new Blob([new Uint8Array([1, 2, 3, 4, 5])]);
    expect(await call("wasmOpen", "nope")).toMatchObject({ errCode: 10002, errMsg: "file not found" });
    await data("fileMapSet", "f1", file);
    expect(await data("wasmOpen", "f1")).toBe(5);
    const bytes = await client.call("wasmRead", "f1", 1, 3);
    expect(new Uint8Array(bytes as ArrayBuffer)).toEqual(new Uint8Array([2, 3, 4]));
    await data("wasmClose", "f1");
    await client.notify("fileMapClear");
    expect(await call("wasmOpen", "f1")).toMatchObject({ errCode: 10002, errMsg: "file not found" });
  });
});

// Backups, transfers and history imports through the exports, on the real database worker.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ImError, fail, ok, type Result } from "../src/connection/errors.ts";
import type { Db } from "../src/sdk/db.ts";
import type { HistoryStore, Row } from "../src/e2ee/history.ts";
import { LOCKED_CONTENT } from "../src/e2ee/history.ts";
import { HISTORY_EXPORTS } from "../src/e2ee/historyExports.ts";
import { sessionHistoryStore } from "../src/e2ee/historyStore.ts";
import type { ExportEnv } from "../src/e2ee/exports.ts";
import type { Encryption } from "../src/e2ee/lifecycle.ts";
import type { Manager } from "../src/e2ee/manager.ts";
import { Mutex } from "../src/connection/channel.ts";
import type { Session } from "../src/sdk/session.ts";
import { noblePair } from "../src/e2ee/sealing.ts";
import { sealFor, sealWith } from "../src/e2ee/testing/sender.ts";
import { Context } from "../src/connection/context.ts";
import { bytesToBase64 } from "../src/util/base64.ts";
import { startDatabase } from "./helpers/core.ts";
import type { TransferDownload } from "../src/e2ee/directory.ts";

const ME = "alice";
const CHAT = "si_alice_bob";
const GROUP = "sg_g1";
const SYNCING = JSON.stringify({ content: "🔒 正在同步密钥… (Syncing keys…)", zqLock: "syncing" });
// The page-call time limit is not under test: a cold worker on a busy machine may take longer.
const timers = { setTimeout: () => 0, clearTimeout: () => {} };

const conversation = (conversationID: string, showName: string): Row => ({
  conversationID,
  conversationType: conversationID.startsWith("si_") ? 1 : 3,
  userID: conversationID.startsWith("si_") ? "bob" : "",
  groupID: conversationID.startsWith("sg_") ? conversationID.slice(3) : "",
  showName,
  latestMsgSendTime: 1,
});
const message = (clientMsgID: string, text: string, extra: Row = {}): Row => ({
  clientMsgID,
  sendID: "bob",
  recvID: ME,
  sessionType: 1,
  contentType: 101,
  content: JSON.stringify({ content: text }),
  status: 2,
  sendTime: Number(clientMsgID.replace(/\D/g, "")) || 1,
  ...extra,
});
const historyOf = (messages: Record<string, Row[]>, extra: Row = {}) =>
  JSON.stringify({
    version: 1,
    exportedAt: 5,
    loginUserID: ME,
    conversations: [conversation(CHAT, "Bob from backup"), conversation(GROUP, "Group"), null],
    messages,
    ...extra,
  });

interface Harness {
  db: Db;
  call(name: string, ...args: string[]): Promise<string>;
  signedIn: boolean;
  active: boolean;
  backup: { exists: boolean; blob: Uint8Array; keyID: string; updatedAt: number };
  backupReads: number;
  events: [string, string][];
  downloads: Result<TransferDownload>[];
  deleted: string[];
  store: HistoryStore;
}

let close: () => void;
let h: Harness;

beforeEach(async () => {
  const database = await startDatabase(ME, timers);
  close = database.close;
  const downloads: Result<TransferDownload>[] = [];
  const deleted: string[] = [];
  const events: [string, string][] = [];
  const dir = {
    getBackup: async () => {
      h.backupReads++;
      return ok(h.backup);
    },
    deleteBackup: async () => ok(undefined),
    downloadTransfer: async (_ctx: Context, req: { sessionID: string; delete?: boolean }) => {
      if (req.delete) {
        deleted.push(req.sessionID);
        return ok({
          ready: false,
          received: 0,
          total: 0,
          senderPubKey: new Uint8Array(),
          data: new Uint8Array(),
        });
      }
      return downloads.shift()!;
    },
  };
  const quiet = { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} };
  // The history store is read through the session's database; a test may swap it for a failing one.
  const session = {
    userID: ME,
    get db() {
      return h.db;
    },
    emitter: { emit: (name: string, data: string) => void events.push([name, data]) },
    deps: { log: quiet },
  } as unknown as Session;
  const manager = {
    deviceID: "desk-1",
    dir,
    transferMu: new Mutex(),
    pending: undefined,
  } as unknown as Manager;
  const encryption = {
    deps: { files: { readFile: () => ({ ok: false, error: { message: "ENOENT: no such file" } }) } },
  } as unknown as Encryption;
  const handlers = new Map(HISTORY_EXPORTS);
  h = {
    db: database.db,
    call: (name, ...args) => {
      const env: ExportEnv = {
        ctx: Context.background("op"),
        signedIn: h.signedIn,
        session: h.signedIn ? session : undefined,
        manager: h.active ? manager : undefined,
        encryption,
      };
      return handlers.get(name)!(env, args);
    },
    backup: { exists: false, blob: new Uint8Array(), keyID: "", updatedAt: 0 },
    signedIn: true,
    active: true,
    backupReads: 0,
    events,
    downloads,
    deleted,
    store: sessionHistoryStore({ db: database.db }),
  };
});
afterEach(() => close());

const key = crypto.getRandomValues(new Uint8Array(32));
const keyText = bytesToBase64(key);

async function putBackup(json: string, sealKey: Uint8Array = key) {
  h.backup = {
    exists: true,
    blob: await sealWith(sealKey, new TextEncoder().encode(json)),
    keyID: "k1",
    updatedAt: 7,
  };
}

async function stored(conversationID: string): Promise<Row[]> {
  const rows = await h.db.call<Row[]>(
    "getMessagesByClientMsgIDs",
    conversationID,
    JSON.stringify(["m1", "m2", "m3", "m4"]),
  );
  if (!rows.ok) throw new Error(rows.error.text);
  return [...rows.value].sort((a, b) => String(a.clientMsgID).localeCompare(String(b.clientMsgID)));
}

async function conversations(): Promise<Row[]> {
  const rows = await h.db.find<Row[]>("getAllConversationListToSync");
  if (!rows.ok) throw new Error(rows.error.text);
  return rows.value ?? [];
}

describe("restoring a backup", () => {
  it.each([
    ["a key that is not base64", "not base64!", { error: "bad recovery key" }, 0],
    ["a 16-byte key", bytesToBase64(key.subarray(0, 16)), { error: "wrong key or corrupt backup" }, 1],
    ["a wrong 32-byte key", bytesToBase64(new Uint8Array(32)), { error: "wrong key or corrupt backup" }, 1],
    ["a key with white space left in", ` ${keyText}`, { error: "bad recovery key" }, 0],
  ])("with %s answers its error", async (_, typed, answer, reads) => {
    await putBackup(historyOf({ [CHAT]: [message("m1", "one")] }));
    expect(JSON.parse(await h.call("e2eeBackupRestore", typed))).toEqual(answer);
    expect(h.backupReads).toBe(reads);
    expect(await conversations()).toEqual([]);
  });

  it("answers exists false when there is no backup", async () => {
    expect(await h.call("e2eeBackupRestore", keyText)).toBe('{"exists":false}');
    expect(await h.call("e2eeBackupExists")).toBe('{"exists":false,"keyID":"","updatedAt":0}');
  });

  it.each([
    ["a newer version", { version: 2 }, "export is newer than this client understands ImportHistory"],
    [
      "another account's export",
      { loginUserID: "mallory" },
      "history export belongs to another account ImportHistory",
    ],
    [
      "a conversation id of no known form",
      { conversations: [conversation('si_a"b', "x")] },
      'invalid conversation id "si_a\\"b" ImportHistory',
    ],
    [
      "a message list under an id of no known form",
      { messages: { [CHAT]: [message("m1", "x")], "x; drop": [message("m2", "y")] } },
      'invalid conversation id "x; drop" ImportHistory',
    ],
  ])("refuses %s before writing anything", async (_, extra, error) => {
    await putBackup(historyOf({ [CHAT]: [message("m1", "one")] }, extra));
    expect(JSON.parse(await h.call("e2eeBackupRestore", keyText))).toEqual({ error });
    expect(await conversations()).toEqual([]);
    expect(await stored(CHAT)).toEqual([]);
  });

  it("adds what is missing, keeps what is stored, fills generic locks only, and adds nothing the second time", async () => {
    // Stored before: the chat (under another name), one plain message, one generic lock hidden as
    // deleted, one lock that is still syncing.
    await h.store.insertConversations(Context.background(), [conversation(CHAT, "Bob here")]);
    await h.store.insertMessages(Context.background(), CHAT, [
      message("m1", "stored text"),
      message("m2", "", { content: LOCKED_CONTENT, status: 4 }),
      message("m3", "", { content: SYNCING }),
    ]);
    await putBackup(
      historyOf({
        [CHAT]: [
          message("m1", "exported text"),
          message("m2", "now readable", { contentType: 102, content: '{"picture":1}' }),
          message("m3", "syncing one"),
          message("m4", "new"),
          message("m4", "new again"),
        ],
        [GROUP]: [message("m1", "group one", { sessionType: 3 })],
      }),
    );
    const pressed = await h.call("e2eeBackupRestore", keyText);
    expect(pressed).toBe('{"ok":true}');

    const shown = (rows: Row[]) =>
      rows.map((row) => [row.clientMsgID, row.contentType, row.content, row.status]);
    const expected = [
      ["m1", 101, '{"content":"stored text"}', 2],
      ["m2", 102, '{"picture":1}', 2],
      ["m3", 101, SYNCING, 2],
      ["m4", 101, '{"content":"new"}', 2],
    ];
    expect(shown(await stored(CHAT))).toEqual(expected);
    expect((await stored(GROUP)).map((row) => row.content)).toEqual(['{"content":"group one"}']);
    const names = (await conversations()).map((row) => [row.conversationID, row.showName]).sort();
    expect(names).toEqual([
      [GROUP, "Group"],
      [CHAT, "Bob here"],
    ]);
    const announced = (events: [string, string][]) =>
      events.map(([name, data]) => [name, (JSON.parse(data) as Row[]).map((row) => row.conversationID)]);
    expect(announced(h.events)).toEqual([
      ["OnNewConversation", [GROUP]],
      ["OnConversationChanged", [CHAT]],
    ]);
    // The list shows the newest restored message.
    const chat = (await conversations()).find((row) => row.conversationID === CHAT)!;
    expect(JSON.parse(String(chat.latestMsg)).clientMsgID).toBe("m4");
    h.events.length = 0;

    expect(await h.call("e2eeBackupRestore", keyText)).toBe('{"ok":true}');
    expect(shown(await stored(CHAT))).toEqual(expected);
    expect(h.events).toEqual([]);
  });

  it("after failing half-way, a second run adds only the rest", async () => {
    await putBackup(
      historyOf({ [CHAT]: [message("m1", "one"), message("m2", "two")], [GROUP]: [message("m3", "three")] }),
    );
    const real = h.db;
    let failOnce = true;
    const inserted: string[] = [];
    h.db = {
      find: (name: string, ...params: unknown[]) => real.find(name, ...params),
      call: async (name: string, ...params: unknown[]) => {
        const steps = name === "runInTransaction" ? (params[0] as string[][]) : [[name, ...params]];
        for (const [step, conversationID, rows] of steps as [string, string, string][]) {
          if (step !== "batchInsertMessageList") continue;
          if (conversationID === GROUP && failOnce) {
            failOnce = false;
            return fail(ImError.plain("disk full"));
          }
          inserted.push(
            ...(JSON.parse(rows) as Row[]).map((row) => `${conversationID}/${String(row.clientMsgID)}`),
          );
        }
        return real.call(name, ...params);
      },
    } as unknown as Db;
    expect(JSON.parse(await h.call("e2eeBackupRestore", keyText))).toEqual({
      error: `disk full import messages, conversationID=${GROUP}`,
    });
    expect(await h.call("e2eeBackupRestore", keyText)).toBe('{"ok":true}');
    expect(inserted).toEqual([`${CHAT}/m1`, `${CHAT}/m2`, `${GROUP}/m3`]);
  });
  it("keeps a batch and its conversation's latest message together: neither when one fails, both when run again", async () => {
    await h.store.insertConversations(Context.background(), [conversation(CHAT, "Bob")]);
    await putBackup(historyOf({ [CHAT]: [message("m1", "one"), message("m2", "two")] }));
    const real = h.db;
    let failConversation = true;
    h.db = {
      find: (name: string, ...params: unknown[]) => real.find(name, ...params),
      call: async (name: string, ...params: unknown[]) => {
        if (name !== "runInTransaction" || !failConversation) return real.call(name, ...params);
        const steps = (params[0] as string[][]).map((step) =>
          step[0] === "updateColumnsConversation" ? [step[0], step[1]!, "not a record"] : step,
        );
        return real.call(name, steps);
      },
    } as unknown as Db;
    const latest = async () => {
      const chat = (await conversations()).find((row) => row.conversationID === CHAT)!;
      return chat.latestMsg ? JSON.parse(String(chat.latestMsg)).clientMsgID : undefined;
    };
    expect(JSON.parse(await h.call("e2eeBackupRestore", keyText))).toHaveProperty("error");
    expect([await stored(CHAT), await latest()]).toEqual([[], undefined]);
    failConversation = false;
    expect(await h.call("e2eeBackupRestore", keyText)).toBe('{"ok":true}');
    expect([(await stored(CHAT)).map((row) => row.clientMsgID), await latest()]).toEqual([
      ["m1", "m2"],
      "m2",
    ]);
  });
});

describe("receiving a transfer through the exports", () => {
  it("answers not ready, keeps the transfer after a refused import, and clears it after a good one", async () => {
    const prepared = JSON.parse(await h.call("e2eePrepareTransfer")) as Record<string, string>;
    expect(Object.keys(prepared)).toEqual(["deviceID", "pubKey", "sessionID"]);
    const sender = await noblePair();
    const receiverKey = Uint8Array.from(atob(prepared.pubKey!), (c) => c.charCodeAt(0));
    const sealed = async (json: string) =>
      ok({
        ready: true,
        received: 1,
        total: 1,
        senderPubKey: sender.publicKey,
        data: await sealFor(sender, receiverKey, new TextEncoder().encode(json)),
      });
    h.downloads.push(
      ok({ ready: false, received: 0, total: 0, senderPubKey: new Uint8Array(), data: new Uint8Array() }),
      await sealed(historyOf({ [CHAT]: [message("m1", "one")] }, { loginUserID: "mallory" })),
      await sealed(historyOf({ [CHAT]: [message("m1", "one")] })),
    );
    const receive = () => h.call("e2eeReceiveTransfer", prepared.sessionID!);
    expect(await receive()).toBe('{"ready":false}');
    expect(JSON.parse(await receive())).toEqual({
      error: "history export belongs to another account ImportHistory",
    });
    expect(h.deleted).toEqual([]);
    expect(await receive()).toBe('{"done":true,"ready":true}');
    expect(h.deleted).toEqual([prepared.sessionID]);
    expect((await stored(CHAT)).map((row) => row.clientMsgID)).toEqual(["m1"]);
    expect(JSON.parse(await receive())).toEqual({ error: "no pending transfer for this session" });
  });

  it("answers the read error of a history file", async () => {
    expect(await h.call("e2eeImportHistory", "/missing.json")).toBe("ENOENT: no such file");
  });
});

describe("without a sign-in or a manager", () => {
  it.each([
    ["e2eeImportHistory", "sdk not logged in", "ENOENT: no such file"],
    ["e2eePrepareTransfer", "", ""],
    ["e2eeReceiveTransfer", '{"error":"sdk not logged in"}', '{"error":"e2ee not active"}'],
    ["e2eeBackupRestore", '{"error":"sdk not logged in"}', '{"error":"e2ee not active"}'],
    ["e2eeBackupExists", '{"error":"sdk not logged in"}', '{"error":"e2ee not active"}'],
    ["e2eeBackupDelete", "sdk not logged in", "e2ee not active"],
  ])("%s answers %j, and %j without a manager", async (name, signedOut, inactive) => {
    // Signed out, there is no manager either.
    h.signedIn = false;
    h.active = false;
    expect(await h.call(name, "x")).toBe(signedOut);
    h.signedIn = true;
    expect(await h.call(name, "x")).toBe(inactive);
    expect(h.backupReads).toBe(0);
  });
});

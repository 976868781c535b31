import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeCore, FakeDatabase, fakeClientDeps } from "../fakeCore.test-support";
import { createImClient, type CallFailure } from "./imClient";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
let core: FakeCore;

function start(options: { debug?: boolean; sqlWasmPath?: string } = {}) {
  core = new FakeCore();
  const deps = fakeClientDeps(core);
  const logged: unknown[][] = [];
  deps.console = { log: (...items: unknown[]) => logged.push(items), error: () => undefined };
  const client = createImClient(options, deps);
  return { client, database: deps.database, logged };
}

const params = {
  userID: "alice",
  token: "im-secret",
  platformID: 7,
  apiAddr: "https://im-api.x",
  wsAddr: "wss://ws.x",
};

describe("IM core client wrapper", () => {
  afterEach(() => core.uninstall());

  it("completes the login configuration, sends initSDK without waiting, then answers the core's login", async () => {
    const { client } = start({ debug: false });
    core.on("initSDK", () => new Promise(() => undefined)).on("login", () => "logged");
    await expect(client.login({ ...params, logLevel: 0 }, "op-1")).resolves.toBe("logged");
    const [init] = core.calls;
    expect(init).toMatchObject({ name: "initSDK", operationID: "op-1" });
    expect(JSON.parse(init!.args[0] as string)).toEqual({
      platformID: 7,
      apiAddr: "https://im-api.x",
      wsAddr: "wss://ws.x",
      dataDir: "./",
      logLevel: 5,
      isLogStandardOutput: false,
      logFilePath: "./",
      isExternalExtensions: false,
      e2eeEnabled: false,
      e2eeDeviceID: "",
    });
    expect(core.callsOf("login")).toEqual([["alice", "im-secret"]]);
  });

  it("hands the core its login once the worker's SQLite engine is loaded, and also when that load failed", async () => {
    const { client, database } = start();
    core.on("login", () => "logged");
    let loaded = () => undefined as void;
    const call = database.call.bind(database);
    database.call = (method, ...rest) =>
      method === "engineReady"
        ? new Promise((resolve) => (loaded = () => resolve("{}")))
        : call(method, ...rest);
    const login = client.login(params);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(core.callsOf("login")).toEqual([]);
    loaded();
    await expect(login).resolves.toBe("logged");
    core.uninstall();

    // The core's open of the database then reports what went wrong.
    const failed = start();
    core.on("login", () => "logged");
    failed.database.failing.set("engineReady", new Error("cannot load the database engine"));
    await expect(failed.client.login(params)).resolves.toBe("logged");
    expect(failed.database.methods()).toContain("engineReady");
  });

  it("answers a login rejection unchanged and fails every call once the core has exited", async () => {
    const { client } = start();
    const refusal = { errCode: 10102, errMsg: "User has logged in repeatedly", operationID: "op-2" };
    core.on("login", () => Promise.reject(refusal));
    await expect(client.login(params, "op-2")).rejects.toBe(refusal);
    core.exit(2);
    await Promise.resolve();
    await expect(client.getSelfUserInfo("op-3")).rejects.toEqual({
      operationID: "op-3",
      event: "Getselfuserinfo",
    });
    expect(core.callsOf("getSelfUserInfo")).toEqual([]);
  });

  it("wraps results: fresh operation ids, parsed JSON, plain texts unchanged, message creators' first element", async () => {
    const { client } = start();
    core
      .on("getSelfUserInfo", () => '{"userID":"alice"}')
      .on("getTotalUnreadMsgCount", () => "not json")
      .on("createTextMessage", () => ['{"clientMsgID":"m1"}']);
    const self = await client.getSelfUserInfo();
    expect(self.operationID).toMatch(UUID);
    expect(core.calls[0]!.operationID).toBe(self.operationID);
    expect(self).toMatchObject({ event: "Getselfuserinfo", data: { userID: "alice" } });
    expect((await client.getTotalUnreadMsgCount()).data).toBe("not json");
    expect((await client.createTextMessage("hi")).data).toEqual({ clientMsgID: "m1" });
    expect(core.callsOf("createTextMessage")).toEqual([["hi"]]);
  });

  it("rejects with the call's record merged with the core's failure, and for a missing export", async () => {
    const { client } = start();
    core.on("revokeMessage", () =>
      Promise.reject({ errCode: 10001, errMsg: "Network timeout error", operationID: "x" }),
    );
    await expect(
      client.revokeMessage({ conversationID: "si_a_b", clientMsgID: "m1" }, "op-4"),
    ).rejects.toEqual({
      event: "Revokemessage",
      errCode: 10001,
      errMsg: "Network timeout error",
      operationID: "x",
    });
    expect(core.callsOf("revokeMessage")).toEqual([["si_a_b", "m1"]]);
    delete (globalThis as Record<string, unknown>).searchGroups;
    const missing = (await client
      .searchGroups({ keyword: "k" }, "op-5")
      .catch((failure) => failure)) as CallFailure;
    expect(missing).toMatchObject({ operationID: "op-5", event: "Searchgroups" });
    expect(String(missing.message)).toContain("searchGroups");
  });

  it("maps parameter records to the exports' positional arguments", async () => {
    const { client, database } = start();
    const file = new File(["png"], "a.png", { type: "image/png" });
    const picture = { uuid: "u1", type: "image/png" };
    await client.sendMessage({ message: { clientMsgID: "m1" }, recvID: "bob", groupID: "" });
    await client.pinConversation({ conversationID: "si_a_b", isPinned: true });
    await client.setFriendRemark({ toUserID: "bob", remark: "B" });
    await client.getFriendApplicationListAsRecipient();
    await client.addBlack({ toUserID: "bob" });
    await client.createImageMessageByFile({
      sourcePath: "",
      sourcePicture: picture,
      bigPicture: picture,
      snapshotPicture: picture,
      file,
    });
    await client.uploadFile({ name: "a.png", contentType: "image/png", uuid: "u2", file });
    expect(core.callsOf("sendMessage")).toEqual([
      [
        '{"clientMsgID":"m1"}',
        "bob",
        "",
        '{"title":"You have a new message.","desc":"","ex":"","iOSPushSound":"+1","iOSBadgeCount":true}',
        false,
      ],
    ]);
    expect(core.callsOf("setConversation")).toEqual([["si_a_b", '{"isPinned":true}']]);
    expect(core.callsOf("updateFriends")).toEqual([['{"friendUserIDs":["bob"],"remark":"B"}']]);
    expect(core.callsOf("getFriendApplicationListAsRecipient")).toEqual([
      ['{"handleResults":[],"offset":0,"count":0}'],
    ]);
    expect(core.callsOf("addBlack")).toEqual([["bob", ""]]);
    const image = core.callsOf("createImageMessageByURL")[0]!;
    expect(JSON.parse(image[1] as string)).toEqual({ uuid: "u1/a.png", type: "image/png" });
    expect(JSON.parse(core.callsOf("uploadFile")[0]![0] as string)).toEqual({
      name: "a.png",
      contentType: "image/png",
      uuid: "u2/a.png",
      filepath: "",
      cause: "",
    });
    expect(database.calls.filter((call) => call.method === "fileMapSet")).toEqual([
      { method: "fileMapSet", params: ["u1/a.png", file] },
      { method: "fileMapSet", params: ["u2/a.png", file] },
    ]);
  });

  it("fans events out in order with parsed payloads; off removes one entry of a handler added twice", async () => {
    const { client } = start();
    await client.login(params);
    const seen: unknown[] = [];
    const handler = (record: { data?: unknown }) => seen.push(record.data);
    client.on("OnConversationChanged", handler);
    client.on("OnConversationChanged", handler);
    core.emit("OnConversationChanged", '[{"conversationID":"si_a_b"}]');
    expect(seen).toEqual([[{ conversationID: "si_a_b" }], [{ conversationID: "si_a_b" }]]);
    client.off("OnConversationChanged", handler);
    core.emit("OnConversationChanged", "plain");
    expect(seen).toHaveLength(3);
    expect(seen[2]).toBe("plain");
  });

  it("empties the file map before logging out, even when the core's logout fails", async () => {
    const { client, database } = start();
    core.on("logout", () =>
      Promise.reject({ errCode: 10006, errMsg: "Internal SDK error", operationID: "o" }),
    );
    await expect(client.logout("o")).rejects.toMatchObject({ errCode: 10006 });
    expect(database.methods()).toEqual(["fileMapClear"]);
  });

  it("tells the worker the SQLite path and logs calls, results and events only in debug mode", async () => {
    const quiet = start({ debug: false, sqlWasmPath: "/sql-wasm.wasm" });
    core.on("getSelfUserInfo", () => '{"userID":"alice","imToken":"secret"}');
    await quiet.client.getSelfUserInfo();
    expect(quiet.logged).toEqual([]);
    expect(quiet.database.pageFunctionsLogged).toBe(false);
    expect(quiet.database.calls[0]).toEqual({ method: "setSqlWasmPath", params: ["/sql-wasm.wasm"] });
    core.uninstall();

    const loud = start({ debug: true });
    core.on("getSelfUserInfo", () => "{}");
    await loud.client.getSelfUserInfo();
    expect(loud.logged.every((items) => items[0] === "SDK =>")).toBe(true);
    expect(loud.logged.length).toBeGreaterThan(0);
  });

  it("keeps call logging off by default outside development builds", async () => {
    vi.stubEnv("DEV", false);
    try {
      const { client, logged, database } = start();
      core.on("getSelfUserInfo", () => '{"imToken":"secret"}');
      await client.login(params);
      await client.getSelfUserInfo();
      core.emit("OnRecvNewMessage", '{"content":"decrypted text"}');
      expect(logged).toEqual([]);
      expect(database.pageFunctionsLogged).toBe(false);
    } finally {
      vi.unstubAllEnvs();
    }
  });

  it("makes login fail when the core could not start", async () => {
    const database = new FakeDatabase();
    core = new FakeCore();
    const client = createImClient(
      {},
      { ...fakeClientDeps(core, database), loadCore: () => Promise.reject(new Error("404")) },
    );
    await expect(client.wasmInitializedPromise).resolves.toBeNull();
    await expect(client.login(params, "op")).rejects.toMatchObject({ operationID: "op", event: "Login" });
  });
});

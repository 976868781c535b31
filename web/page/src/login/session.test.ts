import { beforeEach, afterEach, describe, expect, it, vi } from "vitest";
import { createAccountsStore } from "../accounts/accountsStore";
import { createImClient } from "../core/client/imClient";
import { FakeCore, fakeClientDeps } from "../core/fakeCore.test-support";
import { createReconnector } from "../core/reconnector";
import { createIpc } from "../ipc/ipc";
import { FakeIpc } from "../ipc/fakeIpc.test-support";
import { FakeShell } from "../shell/fakeShell.test-support";
import { createShell } from "../shell/shell";
import { sessionEndedStore, setReason } from "./sessionEnded";
import { createDeviceInfo } from "./device";
import { createSession, defaultSessionParts, type SessionParts } from "./session";
import { creds } from "./loginFakes.test-support";

const DEVICE = "0123456789abcdef0123456789abcdef";
let core: FakeCore;

function setup() {
  core = new FakeCore();
  let loggedIn = "";
  core
    .on("login", (userID) => void (loggedIn = String(userID)))
    .on("getSelfUserInfo", () =>
      JSON.stringify({ userID: loggedIn, nickname: `${loggedIn} N`, faceURL: "" }),
    );
  const client = createImClient({ debug: false }, fakeClientDeps(core));
  const fakeIpc = new FakeIpc()
    .on("e2ee_device_identity", () => ({ deviceId: DEVICE, custody: "keystore" }))
    .on("zelquin_set_device_id", () => null)
    .on("e2ee_adopt_device_id", () => null);
  const api: Array<{ path: string; token: string; body: unknown; base: string }> = [];
  const replies = new Map<string, unknown>();
  fakeIpc.on("zelquin_api_post", (args) => {
    api.push({
      path: String(args.path),
      token: String(args.token),
      body: args.body,
      base: String(args.apiBaseUrl),
    });
    const reply = replies.get(String(args.path));
    if (reply instanceof Error) throw reply.message;
    return reply ?? {};
  });
  const fakeShell = new FakeShell();
  const ipc = createIpc(fakeIpc.invoke);
  const device = createDeviceInfo(ipc, createShell(fakeShell.invoke, fakeShell.openChannel));
  const accounts = createAccountsStore({ accounts: [], activeUserID: "" });
  const log: string[] = [];
  const steps: string[] = [];
  let now = 1_700_000_000_000;
  let focus: () => void = () => undefined;
  const parts: SessionParts = {
    reset: () => steps.push("reset"),
    wireEvents: () => steps.push("wire"),
    mergeSelfInfo: (info) => steps.push(`self ${String(info.nickname ?? info.userID)}`),
    setConnecting: () => steps.push("connecting"),
    loadConversations: async () => steps.push("conversations"),
    loadContacts: async () => steps.push("contacts"),
    refreshOpenThread: () => steps.push("thread"),
  };
  let shownLogin = 0;
  const session = createSession({
    client: () => client,
    ipc,
    device,
    accounts,
    reconnector: createReconnector({
      reconnect: async () => undefined,
      now: () => now,
      log: () => undefined,
    }),
    bindPageEvents: () => steps.push("page events"),
    onWindowFocus: (listener) => (focus = listener),
    requestNotificationPermission: () => undefined,
    callCore: async (name) =>
      await (globalThis as unknown as Record<string, (id: string) => Promise<unknown>>)[name]!("op"),
    now: () => now,
    sleep: async (ms) => void steps.push(`sleep ${ms}`),
    log: (line) => log.push(line),
    showLogin: () => shownLogin++,
    parts,
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return {
    session,
    accounts,
    fakeIpc,
    api,
    replies,
    log,
    steps,
    settle,
    focus: () => focus(),
    advance: (ms: number) => (now += ms),
    shownLogin: () => shownLogin,
    logins: () => core.callsOf("login").map((args) => args[0]),
  };
}

const paths = (api: Array<{ path: string }>) => api.map((call) => call.path);

describe("session", () => {
  beforeEach(() => {
    localStorage.clear();
    setReason(null);
  });
  afterEach(() => core.uninstall());

  it("signs the core in with the account's addresses and the device ID, then loads in order", async () => {
    localStorage.setItem("zelquin.e2ee.enabled", "0");
    const { session, steps, fakeIpc, accounts } = setup();
    const result = await session.addAccount(creds("alice"));
    expect(result.ok).toBe(true);
    expect(session.signedInUserID()).toBe("alice");
    expect(accounts.activeAccount()?.nickname).toBe("alice N");
    expect(fakeIpc.callsOf("zelquin_set_device_id")).toEqual([{ deviceId: DEVICE }]);
    const config = JSON.parse(core.callsOf("initSDK")[0]![0] as string);
    expect(config).toMatchObject({
      platformID: 7,
      apiAddr: "https://im-api.zelquin.im",
      wsAddr: "wss://ws.zelquin.im",
      logLevel: 3,
      logFilePath: "",
      e2eeEnabled: false,
      e2eeDeviceID: DEVICE,
    });
    expect(core.callsOf("login")).toEqual([["alice", "im-alice"]]);
    // the loads start together; the self info, asked of the server, arrives after the others started
    expect(steps).toEqual([
      "reset",
      "wire",
      "connecting",
      "self alice",
      "page events",
      "conversations",
      "contacts",
      "self alice N",
    ]);
  });

  it.each([
    ["conversation list", "loadConversations", false],
    ["nothing", "none", true],
  ] as const)(
    "awaits the first loads in order while they run together: with %s failed (%s)",
    async (_, failing, signsIn) => {
      const { session } = setup();
      let release: () => void = () => undefined;
      // the self info comes last: the others have finished (or failed) long before
      core.on(
        "getSelfUserInfo",
        () =>
          new Promise<string>((resolve) => (release = () => resolve(JSON.stringify({ userID: "alice" })))),
      );
      const load = (name: string) => async () => {
        if (name === failing) throw new Error(`${name} failed`);
      };
      session.useParts({
        ...defaultSessionParts,
        loadConversations: load("loadConversations"),
        loadContacts: load("loadContacts"),
      });
      const signingIn = session.addAccount(creds("alice"));
      await vi.waitFor(() => expect(core.callsOf("getSelfUserInfo")).toHaveLength(1));
      release();
      const result = await signingIn;
      expect(result.ok).toBe(signsIn);
      if (!signsIn) expect(result).toMatchObject({ error: expect.stringContaining(`${failing} failed`) });
    },
  );

  it("logs the core out before the next account signs in, and only once per switch", async () => {
    const { session, logins } = setup();
    await session.addAccount(creds("alice"));
    await session.addAccount(creds("bob"));
    expect(
      core.calls.filter((call) => call.name === "login" || call.name === "logout").map((call) => call.name),
    ).toEqual(["login", "logout", "login"]);
    expect(logins()).toEqual(["alice", "bob"]);
    expect(await session.switchToAccount("bob")).toMatchObject({ ok: true });
    expect(logins()).toHaveLength(2);
    expect(await session.switchToAccount("carol")).toEqual({
      ok: false,
      error: "That account is no longer signed in",
    });
  });

  it("fails the switch with the core's error text and stays signed out", async () => {
    const { session } = setup();
    core.on("login", () =>
      Promise.reject({ errCode: 10102, errMsg: "User has logged in repeatedly", operationID: "o" }),
    );
    expect(await session.addAccount(creds("alice"))).toEqual({
      ok: false,
      error: "User has logged in repeatedly (code 10102)",
    });
    expect(session.isSignedIn()).toBe(false);
  });

  it("a forced sign-out with two accounts switches to the other one and looks up the reason with the ended token", async () => {
    const { session, accounts, api, replies, logins, settle } = setup();
    replies.set("/auth/session/ended", {
      kind: "newPrimary",
      platformName: "iOS",
      model: "iPhone",
      ip: "1.2.3.4",
      at: 5,
    });
    await session.addAccount(creds("alice"));
    await session.addAccount(creds("bob"));
    core.emit("OnKickedOffline");
    await settle();
    await settle();
    expect(accounts.store.get().accounts.map((account) => account.userID)).toEqual(["alice"]);
    expect(logins()).toEqual(["alice", "bob", "alice"]);
    expect(api.find((call) => call.path === "/auth/session/ended")).toMatchObject({
      token: "zq-bob",
      body: {},
    });
    expect(sessionEndedStore.get().reason).toEqual({
      kind: "newPrimary",
      platformName: "iOS",
      model: "iPhone",
      appVersion: "",
      ip: "1.2.3.4",
      at: 5,
    });
    // The IM core is not asked to log out: the server already ended that session.
    expect(core.callsOf("logout")).toHaveLength(1);
    expect(session.signedInUserID()).toBe("alice");
  });

  it("a forced sign-out of the last account lands on the sign-in screen; a late event of an ended session ends nothing", async () => {
    const { session, accounts, shownLogin, settle } = setup();
    await session.addAccount(creds("alice"));
    core.emit("OnUserTokenExpired");
    await settle();
    expect(accounts.store.get().accounts).toEqual([]);
    expect(shownLogin()).toBe(1);

    await session.addAccount(creds("bob"));
    await session.signOut();
    await session.addAccount(creds("carol"));
    // A token event arriving while a switch logs out and back in belongs to the ended session.
    const switching = session.addAccount(creds("dave"));
    core.emit("OnUserTokenInvalid", "token invalid");
    await switching;
    await settle();
    expect(accounts.store.get().accounts.map((account) => account.userID)).toEqual(["carol", "dave"]);
    expect(session.signedInUserID()).toBe("dave");
    expect(shownLogin()).toBe(1);
  });

  it("a sign-in waits for the page's stores to join, and fails when their code cannot load", async () => {
    const { session, steps, logins, settle } = setup();
    let joined: () => void = () => undefined;
    session.loadPartsWith(() => new Promise<void>((resolve) => (joined = resolve)));
    const signingIn = session.addAccount(creds("alice"));
    await settle();
    expect(steps).not.toContain("wire");
    expect(logins()).toEqual([]);
    joined();
    expect((await signingIn).ok).toBe(true);
    expect(steps).toContain("wire");

    session.loadPartsWith(() => Promise.reject(new Error("chunk missing")));
    expect(await session.addAccount(creds("bob"))).toEqual({ ok: false, error: "chunk missing" });
    expect(logins()).toEqual(["alice"]);
    expect(session.isSignedIn()).toBe(false);
  });

  it("signs out to the next kept account, or to none", async () => {
    const { session, accounts } = setup();
    await session.addAccount(creds("alice"));
    await session.addAccount(creds("bob"));
    const next = await session.signOut();
    expect(next).toMatchObject({ ok: true, value: { userID: "alice" } });
    expect(session.signedInUserID()).toBe("alice");
    expect(await session.signOut()).toEqual({ ok: true, value: null });
    expect(accounts.store.get()).toEqual({ accounts: [], activeUserID: "" });
    expect(session.isSignedIn()).toBe(false);
  });

  it("reports the device meta at most once a minute, and not again within the hour after a success", async () => {
    const { session, api, advance, settle } = setup();
    core.on("e2eeDeviceID", () => DEVICE);
    await session.addAccount(creds("alice"));
    await settle();
    expect(paths(api).filter((path) => path === "/e2ee/device/meta")).toHaveLength(1);
    expect(api.find((call) => call.path === "/e2ee/device/meta")).toMatchObject({
      base: "https://im-api.zelquin.im",
      token: "im-alice",
      body: {
        deviceID: DEVICE,
        model: "desk-01",
        osVersion: "Linux 12",
        appVersion: "0.2.26",
        primary: false,
      },
    });
    // An equal device ID makes no move of the session.
    expect(paths(api)).not.toContain("/auth/session/device");
    advance(30 * 60_000);
    await session.reportDeviceMeta();
    advance(31 * 60_000);
    await session.reportDeviceMeta();
    expect(paths(api).filter((path) => path === "/e2ee/device/meta")).toHaveLength(2);
  });

  it("retries a failed report only after a minute", async () => {
    const { session, api, replies, advance, log, settle } = setup();
    core.on("e2eeDeviceID", () => DEVICE);
    replies.set("/e2ee/device/meta", new Error("api: 500"));
    await session.addAccount(creds("alice"));
    await settle();
    await session.reportDeviceMeta();
    expect(log).toContain("linked device report skipped: api: 500");
    advance(60_000);
    await session.reportDeviceMeta();
    expect(paths(api).filter((path) => path === "/e2ee/device/meta")).toHaveLength(2);
  });

  it("moves the session to the core's device ID and adopts it", async () => {
    const { session, api, fakeIpc, log, settle } = setup();
    await session.addAccount(creds("alice"));
    await settle();
    expect(await session.reconcileDeviceId("feedfacefeedfacefeedfacefeedface")).toBe(true);
    expect(api.find((call) => call.path === "/auth/session/device")).toMatchObject({
      token: "zq-alice",
      body: { deviceID: "feedfacefeedfacefeedfacefeedface" },
    });
    expect(fakeIpc.callsOf("e2ee_adopt_device_id")).toEqual([
      { deviceId: "feedfacefeedfacefeedfacefeedface" },
    ]);
    expect(log).toContain(`device id: this desktop is now feedfacefeedfacefeedfacefeedface (was ${DEVICE})`);
    // The cached identity now carries it: the same ID needs nothing more.
    expect(await session.reconcileDeviceId("feedfacefeedfacefeedfacefeedface")).toBe(true);
    expect(paths(api).filter((path) => path === "/auth/session/device")).toHaveLength(1);
  });

  it.each([
    [{ config: { e2eeEnabled: "false", e2eeTextEnabled: "1" } }, "0"],
    [{ config: { e2eeEnabled: null, e2eeTextEnabled: " ON " } }, "1"],
    [{ config: { e2eeEnabled: true } }, "1"],
    [{ config: {} }, "0"],
    [{}, "keep"],
  ])("app configuration %j stores %s", async (reply, stored) => {
    const { session, replies } = setup();
    localStorage.setItem("zelquin.e2ee.enabled", "keep");
    replies.set("/app_config/get", reply);
    await session.refreshE2eeFlag();
    expect(localStorage.getItem("zelquin.e2ee.enabled")).toBe(stored);
  });

  it("retries an empty self info with 600 ms pauses; the first sync loads again, later ones refresh the thread", async () => {
    const { session, steps, log, settle } = setup();
    let asked = 0;
    core.on("getSelfUserInfo", () =>
      ++asked < 3 ? "{}" : JSON.stringify({ userID: "alice", nickname: "A" }),
    );
    await session.addAccount(creds("alice"));
    expect(log.slice(0, 2)).toEqual(["self info attempt 1: empty", "self info attempt 2: empty"]);
    expect(steps.filter((step) => step.startsWith("sleep"))).toEqual(["sleep 600", "sleep 600"]);
    steps.length = 0;
    core.emit("OnSyncServerFinish", true);
    await settle();
    expect(steps).toEqual(["conversations", "contacts", "self A"]);
    core.emit("OnSyncServerFinish", false);
    expect(steps.at(-1)).toBe("thread");
    expect(log.at(-1)).toBe("sync finished (re-sync) — granular events own the stores");
  });
});

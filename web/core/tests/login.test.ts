import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import type { DatabaseCall } from "../src/database/invoke.ts";
import { EXPORT_NAMES } from "../src/sdk/exports.ts";
import { configFor, startTestCore, until, type TestCore, type TestCoreOptions } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
afterAll(() => server.close());

// Holds every initDB until released, so a login can be caught while it builds.
function holdInitDB() {
  const held: Array<() => void> = [];
  const wrap =
    (call: DatabaseCall): DatabaseCall =>
    async (name, ...params) => {
      if (name === "initDB") await new Promise<void>((resolve) => held.push(resolve));
      return call(name, ...params);
    };
  return { wrap, held, releaseNext: () => held.shift()?.() };
}

const rejectionOf = async (promise: Promise<unknown>) => {
  try {
    await promise;
  } catch (error) {
    return error as { errCode: number; errMsg: string; operationID: string };
  }
  throw new Error("the call succeeded");
};

describe("login and logout", () => {
  const cores: TestCore[] = [];
  afterEach(async () => {
    for (const core of cores.splice(0)) await core.close();
  });
  // A core on the system clock, closed after the case.
  const started = async (options: Partial<TestCoreOptions> = {}) => {
    const test = await startTestCore({ clock: systemClock, ...options });
    cores.push(test);
    return test;
  };

  it("installs commonEventFunc first, then every export in the listed order", async () => {
    const test = await started();
    expect(Object.keys(test.global)).toEqual(["zqLog", "commonEventFunc", ...EXPORT_NAMES]);
    expect(EXPORT_NAMES).toHaveLength(132);
  });

  it("a second login while logged in fails with 10102 and changes nothing", async () => {
    const test = await started();
    await test.call("initSDK", configFor(server));
    await test.call("login", "1003", await server.token("1003", 5));
    expect(await test.call("getLoginStatus")).toEqual([3]);
    const refused = await rejectionOf(test.call("login", "1004", await server.token("1004", 5)));
    expect(refused).toMatchObject({ errCode: 10102, errMsg: "User has logged in repeatedly" });
    expect(refused.operationID).toMatch(/^test-login-/);
    expect(await test.call("getLoginStatus")).toEqual([3]);
    expect(JSON.parse(await test.call<string>("getSelfUserInfo")).userID).toBe("1003");
  });

  it("an older login still opening its database gives up when a newer one starts; the newer one wins", async () => {
    const hold = holdInitDB();
    const test = await started({ wrapDatabase: hold.wrap });
    await test.call("initSDK", configFor(server));
    const older = rejectionOf(test.call("login", "1003", await server.token("1003", 5)));
    await until(() => expect(hold.held).toHaveLength(1));
    expect(await test.call("getLoginStatus")).toEqual([2]);
    const newer = test.call("login", "1004", await server.token("1004", 5));
    await until(() => expect(hold.held).toHaveLength(2));
    hold.releaseNext();
    expect(await older).toMatchObject({ errCode: 10006, errMsg: "login superseded before it finished" });
    // The older login left the status to the newer one, still building.
    expect(await test.call("getLoginStatus")).toEqual([2]);
    hold.releaseNext();
    await newer;
    expect(await test.call("getLoginStatus")).toEqual([3]);
    expect(JSON.parse(await test.call<string>("getSelfUserInfo")).userID).toBe("1004");
    // The superseded login did not close the database the newer one opened.
    expect(test.databaseCalls).not.toContain("close");
  });

  it("a logout while a login builds sends no 2003 request, and the login gives up", async () => {
    const hold = holdInitDB();
    const test = await started({ wrapDatabase: hold.wrap });
    await test.call("initSDK", configFor(server));
    const login = rejectionOf(test.call("login", "1003", await server.token("1003", 5)));
    await until(() => expect(hold.held).toHaveLength(1));
    await test.call("logout");
    hold.releaseNext();
    expect(await login).toMatchObject({ errCode: 10006, errMsg: "login superseded before it finished" });
    expect(await test.call("getLoginStatus")).toEqual([1]);
    expect(test.events.map((event) => event.event)).not.toContain("OnConnecting");
  });

  it("a configuration with platformID 0 fails, and a later login cannot start", async () => {
    const test = await started();
    const refused = await rejectionOf(test.call("initSDK", configFor(server, 0)));
    expect(refused.errCode).toBe(10002);
    const login = await rejectionOf(test.call("login", "1003", await server.token("1003", 5)));
    expect(login.errCode).toBe(10006);
    expect(await test.call("getLoginStatus")).toEqual([1]);
    expect(test.databaseCalls).not.toContain("initDB");
  });

  it("logout asks the server to drop the push token, closes the database and allows the next login", async () => {
    const test = await started();
    await test.call("initSDK", configFor(server));
    await test.call("login", "1003", await server.token("1003", 5));
    await until(async () =>
      expect((await server.stats()).connections).toContainEqual({ userID: "1003", platformID: 5 }),
    );
    await test.call("setAppBackgroundStatus", true);
    await test.call("setAppBackgroundStatus", false);
    await test.call("logout");
    expect(await test.call("getLoginStatus")).toEqual([1]);
    expect(test.databaseCalls).toContain("close");
    await until(async () =>
      expect((await server.stats()).connections).not.toContainEqual({ userID: "1003", platformID: 5 }),
    );
    const notLoggedIn = await rejectionOf(test.call("getTotalUnreadMsgCount"));
    expect(notLoggedIn.errMsg).toBe("not logged in");
    await test.call("login", "1004", await server.token("1004", 5));
    expect(await test.call("getLoginStatus")).toEqual([3]);
  });

  it("an export this core does not offer rejects with a clear record instead of pretending success", async () => {
    const test = await started();
    const refused = await rejectionOf(test.call("getUserStatus"));
    expect(refused).toMatchObject({
      errCode: 10006,
      errMsg: "getUserStatus: not supported by this IM core",
    });
  });

  it("host log lines go to zqLog formatted, and are dropped when zqLog is missing or not a function", async () => {
    const test = await started();
    test.core.deps.hostlog("seq %s pulling %d..%d", "si_a_b", 3, 9);
    test.global.zqLog = "not a function";
    test.core.deps.hostlog("dropped %s", "x");
    delete test.global.zqLog;
    test.core.deps.hostlog("dropped %s", "y");
    expect(test.hostLines).toEqual(["seq si_a_b pulling 3..9"]);
  });
});

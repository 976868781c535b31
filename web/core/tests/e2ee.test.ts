// The encryption manager against the devserver's directory, with real engines (one command host per
// device) on a fake clock.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createApiPost, type ApiPost } from "../src/connection/api.ts";
import { FakeClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { coreError, ErrNetworkTimeout, fail } from "../src/connection/errors.ts";
import { serverDirectory } from "../src/e2ee/directory.ts";
import { wasmEngine } from "../src/e2ee/engine.ts";
import { Encryption } from "../src/e2ee/lifecycle.ts";
import type { LoginConfig } from "../src/e2ee/manager.ts";
import { startCommandHost, type CommandHost } from "./helpers/commandHost.ts";
import { until } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { memoryFiles } from "./helpers/files.ts";

let server: ImDevServer;
const hosts: CommandHost[] = [];
beforeAll(async () => (server = await startImDevServer()));
afterAll(async () => {
  await Promise.all(hosts.map((host) => host.close()));
  await server.close();
});

interface Sent {
  path: string;
  body: Record<string, unknown>;
}

/** One device's sign-in: the encryption side alone, its directory requests recorded. */
async function signIn(
  userID: string,
  options: {
    clock?: FakeClock;
    engine?: boolean;
    files?: ReturnType<typeof memoryFiles>;
    config?: Partial<LoginConfig>;
    randomBytes?: () => Uint8Array;
    /** Changes the engine's bridge functions once installed. */
    wrap?: (global: Record<string, unknown>) => void;
    /** Directory routes whose requests get no answer while listed here. */
    cut?: ReadonlySet<string>;
    /** The error code the core gives a cut route's request (none: the transport fails). */
    cutAs?: number;
  } = {},
) {
  const clock = options.clock ?? new FakeClock();
  const global: Record<string, unknown> = {};
  const order: string[] = [];
  let host: CommandHost | undefined;
  if (options.engine !== false) {
    host = await startCommandHost();
    hosts.push(host);
    await host.install(global);
    const open = global.zqMlsNew as (...args: unknown[]) => Promise<string>;
    global.zqMlsNew = (...args: unknown[]) => (order.push(`open ${String(args[0])}`), open(...args));
    options.wrap?.(global);
  }
  const files = options.files ?? memoryFiles();
  const write = files.writeFile;
  files.writeFile = (path, data) => (order.push(`write ${path}`), write(path, data));
  const logs: Array<{ msg: string; fields?: Record<string, unknown> }> = [];
  const log = {
    debug() {},
    info: (_op: string, msg: string, fields?: Record<string, unknown>) => logs.push({ msg, fields }),
  };
  const logger = { ...log, warn: log.info, error: log.info };
  const hostLines: string[] = [];
  const encryption = new Encryption({
    engine: wasmEngine({ global, clock }),
    files,
    clock,
    log: logger,
    hostlog: (format, ...args) => hostLines.push([format, ...args].join(" | ")),
    ...(options.randomBytes ? { randomBytes: options.randomBytes } : {}),
  });
  const token = await server.token(userID, 5);
  const sent: Sent[] = [];
  const posted = createApiPost({
    apiAddr: server.url,
    token: () => token,
    clock,
    log: logger,
    tokenErrorReaction: () => {},
    fetch: async (request) => {
      const url = new URL((request as Request).url);
      sent.push({ path: url.pathname, body: JSON.parse(await (request as Request).clone().text()) });
      if (options.cut?.has(url.pathname)) throw new TypeError("fetch failed");
      return fetch(request);
    },
  });
  const api: ApiPost = async (context, path, request, answer) => {
    if (options.cutAs === undefined || !options.cut?.has(path)) return posted(context, path, request, answer);
    sent.push({ path, body: request as Record<string, unknown> });
    return fail(coreError(options.cutAs));
  };
  const [ctx, cancel] = Context.background().withCancel();
  const config: LoginConfig = {
    UserID: userID,
    DataDir: "./",
    E2EEEnabled: true,
    E2EEDeviceID: "",
    ...options.config,
  };
  const task = encryption.initE2EE({ ctx, config, dir: serverDirectory({ api, clock }), hooks: {} });
  const paths = () => sent.map((request) => request.path);
  const registered = () => until(() => expect(encryption.active?.registered).toBe(true));
  const stop = async () => {
    cancel();
    await encryption.signOut();
    await task;
  };
  return {
    userID,
    clock,
    global,
    encryption,
    files,
    sent,
    paths,
    order,
    logs,
    hostLines,
    host,
    registered,
    stop,
  };
}
type Device = Awaited<ReturnType<typeof signIn>>;

const devices = async (userID: string) =>
  (await server.control("e2ee/devices", { userID })).devices as Array<{
    deviceID: string;
    keyPackages: number;
    lastResort: boolean;
    protocol: number;
  }>;

describe("registration and key packages", () => {
  it("registers with protocol 2 and no wallet signature, publishes 100 + 1 in one request, leaves a stock of 20 and refills at 19", async () => {
    const device = await signIn("reg1", { config: { E2EEDeviceID: "a1b2c3d4e5f60718293a4b5c6d7e8f90" } });
    await device.registered();
    await until(() => expect(device.paths()).toContain("/e2ee/key_packages/publish"));
    const [register, count, publish] = device.sent;
    expect(Object.keys(register?.body ?? {})).toEqual(["deviceID", "credential", "signatureKey", "protocol"]);
    expect(register?.body).toMatchObject({ deviceID: "a1b2c3d4e5f60718293a4b5c6d7e8f90", protocol: 2 });
    expect(count?.body).toEqual({ deviceID: "a1b2c3d4e5f60718293a4b5c6d7e8f90" });
    expect(Object.keys(publish?.body ?? {})).toEqual(["deviceID", "keyPackages", "lastResort"]);
    expect((publish?.body.keyPackages as string[]).length).toBe(100);
    expect(publish?.body.lastResort).toEqual(expect.any(String));
    expect(await devices("reg1")).toMatchObject([{ keyPackages: 100, lastResort: true, protocol: 2 }]);

    const deviceID = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
    for (const [keep, published] of [
      [20, false],
      [19, true],
    ] as const) {
      await server.control("e2ee/key_packages/keep", { userID: "reg1", deviceID, keep });
      // The service loop sets its next tick only once the round before (at the start also the waiting
      // Welcomes) has finished talking to the server.
      await until(() => expect(device.clock.pendingDelays()).toContain(900_000));
      const before = device.sent.length;
      await device.clock.advance(900_000);
      await until(() => expect(device.paths().slice(before)).toContain("/e2ee/key_packages/count"));
      if (published)
        await until(() => expect(device.paths().slice(before)).toContain("/e2ee/key_packages/publish"));
      else {
        await until(async () => expect((await devices("reg1"))[0]?.keyPackages).toBe(20));
        expect(device.paths().slice(before)).toEqual(["/e2ee/key_packages/count"]);
      }
    }
    await until(async () => expect((await devices("reg1"))[0]?.keyPackages).toBe(119));
    // Registration happens once per manager.
    expect(device.paths().filter((path) => path === "/e2ee/device/register")).toHaveLength(1);
    await device.stop();
  });

  it("a stored device record wins over the configured id; without either, a new hex id is recorded before the engine opens", async () => {
    const stored = await signIn("rec1", {
      files: memoryFiles({ "./e2ee_v1_rec1.device": JSON.stringify({ deviceID: "stored-1" }) }),
      config: { E2EEDeviceID: "configured0000000000000000000000" },
    });
    await stored.registered();
    expect(stored.encryption.active?.deviceID).toBe("stored-1");
    expect((await devices("rec1")).map((device) => device.deviceID)).toEqual(["stored-1"]);
    await stored.stop();

    const fresh = await signIn("rec2");
    await fresh.registered();
    const deviceID = fresh.encryption.active?.deviceID ?? "";
    expect(deviceID).toMatch(/^[0-9a-f]{32}$/);
    expect(JSON.parse(fresh.files.texts.get("./e2ee_v1_rec2.device") ?? "")).toEqual({ deviceID });
    expect(fresh.order.slice(0, 2)).toEqual(["write ./e2ee_v1_rec2.device", "open ./e2ee_v1_rec2.mls"]);
    await fresh.stop();
  });

  it("a revoked device starts over once per sign-in under user.newid files; a second revocation is logged and retried at the tick", async () => {
    const newID = "01".repeat(16);
    await server.control("e2ee/revoked", { userID: "ret1", deviceIDs: ["old-device", newID] });
    const device = await signIn("ret1", {
      config: { E2EEDeviceID: "old-device" },
      randomBytes: () => new Uint8Array(16).fill(1),
    });
    await until(() =>
      expect(device.hostLines.some((line) => line.startsWith("e2ee device registration FAILED"))).toBe(true),
    );
    expect(device.order.filter((step) => step.startsWith("open"))).toEqual([
      "open ./e2ee_v1_ret1.mls",
      `open ./e2ee_v1_ret1.${newID}.mls`,
    ]);
    const record = { deviceID: newID, state: `ret1.${newID}` };
    expect(JSON.parse(device.files.texts.get("./e2ee_v1_ret1.device") ?? "")).toEqual(record);
    expect(device.hostLines).toContain(
      `e2ee device %s can never register (%v); starting over as %s | old-device | device revoked | ${newID}`,
    );
    expect(device.encryption.active?.mayRetire).toBe(false);

    const before = device.sent.length;
    await device.clock.advance(900_000);
    await until(() => expect(device.paths().slice(before)).toContain("/e2ee/device/register"));
    await until(() => expect(device.hostLines.filter((line) => line.includes("FAILED"))).toHaveLength(2));
    expect(JSON.parse(device.files.texts.get("./e2ee_v1_ret1.device") ?? "")).toEqual(record);
    expect(device.order.filter((step) => step.startsWith("open"))).toHaveLength(2);
    await device.stop();
  });
});

describe("service work left without an answer", () => {
  let cuts = 0;
  /** The one-to-one conversation a device's records hold a key-group founding in, unanswered. */
  const stagedIn = (userID: string) => `si_${userID}_peer`;
  it.each([
    ["registration", "/e2ee/device/register", async (device: Device) => device.encryption.active?.registered],
    [
      "the key-package stock",
      "/e2ee/key_packages/count",
      async (device: Device) => (await devices(device.userID))[0]?.keyPackages === 100,
    ],
    [
      "the fetch of waiting Welcomes",
      "/e2ee/group/welcomes",
      async (device: Device) => device.encryption.active?.welcomesFetched,
    ],
    [
      "registration timed out",
      "/e2ee/device/register",
      async (device: Device) => device.encryption.active?.registered,
      () => ({ cutAs: ErrNetworkTimeout }),
    ],
    [
      "the settling of a key-group change staged before the start",
      "/e2ee/group/changes",
      async (device: Device) =>
        device.encryption.active?.keyGroups.store.get(stagedIn(device.userID)).s === undefined,
      (userID: string) => ({
        files: memoryFiles({
          [`./e2ee_v1_${userID}.groups`]: JSON.stringify({
            [stagedIn(userID)]: { g: 1, s: { k: "found", g: 1, f: 0, h: "unanswered" } },
          }),
        }),
      }),
    ],
  ])(
    "%s is tried again 5 s and then 15 s later while nothing answers, and at once when the link is back",
    async (
      _name,
      path,
      done,
      setup?: (userID: string) => { cutAs?: number; files?: ReturnType<typeof memoryFiles> },
    ) => {
      const cut = new Set([path]);
      const userID = `cut${++cuts}`;
      const device = await signIn(userID, { cut, ...setup?.(userID) });
      const asked = () => device.paths().filter((sent) => sent === path).length;
      await until(() => expect(asked()).toBe(1));
      for (const [wait, count] of [
        [5_000, 2],
        [15_000, 3],
      ] as const) {
        await until(() => expect(device.clock.pendingDelays()).toContain(wait));
        await device.clock.advance(wait);
        await until(() => expect(asked()).toBe(count));
      }
      cut.clear();
      device.encryption.linkBack();
      await until(async () => expect(await done(device)).toBe(true));
      expect(asked()).toBe(4);
      await device.stop();
    },
  );
  it("a later outage starts its back-off at 5 s again", async () => {
    const path = "/e2ee/key_packages/count";
    const cut = new Set([path]);
    const device = await signIn("cutagain", { cut });
    const asked = () => device.paths().filter((sent) => sent === path).length;
    await until(() => expect(device.clock.pendingDelays()).toContain(5_000));
    await device.clock.advance(5_000);
    await until(() => expect(device.clock.pendingDelays()).toContain(15_000));
    cut.clear();
    device.encryption.linkBack();
    await until(async () => expect((await devices("cutagain"))[0]?.keyPackages).toBe(100));
    // The publish's answer is read before the clock moves on.
    await until(() => expect(device.encryption.active?.stockOwed).toBe(false));

    // The stock is counted again at the tick, and that count gets no answer either.
    cut.add(path);
    const before = asked();
    await device.clock.advance(900_000 - 5_000);
    await until(() => expect(asked()).toBe(before + 1));
    await until(() => expect(device.clock.pendingDelays()).toContain(5_000));
    await device.stop();
  });
});

describe("an engine holding another identity", () => {
  it("retires the device once and registers under the new id", async () => {
    const newID = "02".repeat(16);
    const device = await signIn("ret2", {
      config: { E2EEDeviceID: "first-device" },
      randomBytes: () => new Uint8Array(16).fill(2),
      // The engine's state already holds the identity of a device the record no longer names.
      wrap: (global) => {
        const create = global.zqMlsCreateCredential as (...args: unknown[]) => Promise<unknown>;
        let claimed = false;
        global.zqMlsCreateCredential = async (...args: unknown[]) => {
          if (!claimed) {
            claimed = true;
            await create(args[0], "earlier-device");
          }
          return create(...args);
        };
      },
    });
    await device.registered();
    expect(device.encryption.active?.deviceID).toBe(newID);
    expect(device.hostLines.find((line) => line.includes("starting over"))).toMatch(
      new RegExp(`\\| first-device \\| .*credential exists for a different identity.* \\| ${newID}$`),
    );
    expect((await devices("ret2")).map((listed) => listed.deviceID)).toEqual([newID]);
    await device.stop();
  });
});

describe("lifecycle without an engine", () => {
  it("retries the start after 5, 15, 30, 60, 120 s and then every 300 s, and recovers once the engine can open", async () => {
    const device = await signIn("boot1", { engine: false });
    const waits: number[] = [];
    for (let retry = 0; retry < 7; retry++) {
      await until(() => expect(device.clock.pendingDelays()).toHaveLength(1));
      const [wait] = device.clock.pendingDelays() as [number];
      waits.push(wait);
      if (retry === 6) {
        const host = await startCommandHost();
        hosts.push(host);
        await host.install(device.global);
      }
      await device.clock.advance(wait);
    }
    expect(waits).toEqual([5_000, 15_000, 30_000, 60_000, 120_000, 300_000, 300_000]);
    const attempts = device.logs.filter((line) => line.msg === "e2ee init retry failed, still trying");
    expect(attempts.map((line) => line.fields?.attempt)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(attempts[0]?.fields?.error).toBe("e2ee: window.zqMlsNew is not installed");
    await until(() => expect(device.logs.map((line) => line.msg)).toContain("e2ee init recovered on retry"));
    await device.registered();
    await device.stop();

    const stopped = await signIn("boot2", { engine: false });
    await until(() => expect(stopped.clock.pendingDelays()).toEqual([5_000]));
    await stopped.stop();
    await until(() =>
      expect(stopped.logs.map((line) => line.msg)).toContain("e2ee init stopped, session ended"),
    );
  });

  it.each([
    // enabled, content type, session type, group marker, conversation in .groups, refused
    [true, 101, 1, false, false, true],
    [true, 113, 1, false, false, false],
    [true, 1400, 1, false, false, false],
    [true, 101, 2, false, false, false],
    [true, 101, 3, true, false, true],
    [true, 101, 4, false, false, false],
    [false, 101, 1, false, false, false],
    [false, 101, 1, false, true, true],
    [false, 102, 2, false, true, true],
    [false, 113, 2, false, true, false],
  ])(
    "RefuseSend: enabled %s, type %i, session %i, marker %s, in .groups %s → %s",
    async (enabled, contentType, sessionType, marker, grouped, refused) => {
      const groups = grouped ? { si_x_y: { g: 2, j: { "1": 1 } } } : { other: { g: 1 } };
      const files = memoryFiles({
        "./e2ee_v1_refuse.device": JSON.stringify({ deviceID: "d1", state: "refuse.d1" }),
        "./e2ee_v1_refuse.d1.groups": JSON.stringify(groups),
      });
      const device = await signIn("refuse", { engine: false, files, config: { E2EEEnabled: enabled } });
      expect(device.encryption.RefuseSend("si_x_y", contentType, sessionType, marker)).toBe(refused);
      await device.stop();
    },
  );
});

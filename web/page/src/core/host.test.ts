import { afterEach, describe, expect, it, vi } from "vitest";

describe("core host", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it("fetches the core's bundle only once the first frame has painted", async () => {
    const frames: FrameRequestCallback[] = [];
    const fetch = vi.fn(() => new Promise<Response>(() => undefined));
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("fetch", fetch);
    vi.stubGlobal("caches", undefined);
    const { getImClient } = await import("./host");

    getImClient({ coreWasmPath: "/imcore.js?v=1" });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(fetch).not.toHaveBeenCalled();

    frames.splice(0).forEach((frame) => frame(0));
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledWith("/imcore.js?v=1", { cache: "no-store" }));
  });

  it("started for the sign-in screen, fetches the core's bundle only once the given moment has come", async () => {
    const fetch = vi.fn(() => new Promise<Response>(() => undefined));
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => callback(0));
    vi.stubGlobal("fetch", fetch);
    vi.stubGlobal("caches", undefined);
    const { startCoreHost } = await import("./host");
    let come: () => void = () => undefined;
    const database = {
      installPageFunctions: () => undefined,
      connected: () => new Promise<void>(() => undefined),
      call: async () => undefined,
    };

    startCoreHost(database, () => new Promise<void>((resolve) => (come = resolve)));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(fetch).not.toHaveBeenCalled();

    come();
    await vi.waitFor(() =>
      expect(fetch).toHaveBeenCalledWith(expect.stringMatching(/^\/imcore\.js\?v=/), { cache: "no-store" }),
    );
  });
});

describe("database start", () => {
  afterEach(() => {
    vi.doUnmock("@zelquin/worker");
    vi.resetModules();
  });

  // The worker package with a client that notes each call it is given and accepts it.
  async function startWith(restoreUserID: string | undefined) {
    const calls: unknown[][] = [];
    const accepted = JSON.stringify({ data: "{}", errCode: 0, errMsg: "" });
    vi.doMock("@zelquin/worker", () => ({
      spawnDatabaseWorker: () => undefined,
      DatabaseClient: class {
        call = async (...call: unknown[]) => (calls.push(call), accepted);
        ready = async () => undefined;
      },
    }));
    const { startDatabase } = await import("./host");
    startDatabase(restoreUserID);
    return calls;
  }

  it("opens the restored account's database ahead, in the core's data folder", async () => {
    const calls = await startWith("u1");
    await vi.waitFor(() => expect(calls).toContainEqual(["prepareDB", "u1", "./"]));
    expect(calls).toEqual([["engineReady"], ["prepareDB", "u1", "./"]]);
  });

  it("without an account to restore, starts no worker and opens nothing", async () => {
    const calls = await startWith(undefined);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(calls).toEqual([]);
  });
});

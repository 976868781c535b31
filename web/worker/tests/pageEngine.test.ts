import { gzipSync } from "node:zlib";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_SQL_WASM_PATH } from "../src/databaseWorker.js";
import { SQL_ENGINE_URL } from "../src/engineUrl.js";
import { PACKED_ENGINE_SUFFIX } from "../src/packedEngine.js";
import {
  compileShippedEngine,
  ENGINE_COMPILE_BOUND_MS,
  engineSource,
  openedEarly,
} from "../src/pageEngine.js";

const module = new WebAssembly.Module(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]));
const never = new Promise<never>(() => undefined);

describe("the engine a load takes", () => {
  it.each([
    [
      "the shipped engine, compiled",
      DEFAULT_SQL_WASM_PATH,
      Promise.resolve(module),
      { wasmUrl: SQL_ENGINE_URL, wasmModule: module },
    ],
    [
      "the shipped engine, not compiled",
      DEFAULT_SQL_WASM_PATH,
      Promise.resolve(null),
      { wasmUrl: SQL_ENGINE_URL },
    ],
    // another location never takes the shipped engine's module, nor waits for its compile
    ["another location", "/other.wasm", never, { wasmUrl: "/other.wasm" }],
  ])("%s", async (_, path, compiled, source) => {
    expect(await engineSource(path, compiled)).toEqual(source);
  });
});

describe("the compile at the worker's start", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  // The copy as the build packs it: the engine's bytes, gzipped.
  const engineBytes = new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 7, 7, 7]);
  const served = (urls: Record<string, Uint8Array>) =>
    vi.fn(async (url: string) =>
      url in urls ? new Response(urls[url] as BodyInit) : new Response("", { status: 404 }),
    );

  it.each([
    ["from its gzip copy, unpacked", { [SQL_ENGINE_URL + PACKED_ENGINE_SUFFIX]: gzipSync(engineBytes) }],
    ["from its file where the copy is missing", { [SQL_ENGINE_URL]: engineBytes }],
  ])("compiles the shipped engine, streaming, %s", async (_, urls) => {
    vi.stubGlobal("fetch", served(urls));
    const compile = vi.spyOn(WebAssembly, "compileStreaming").mockResolvedValue(module);
    expect(await compileShippedEngine()).toBe(module);
    const source = await compile.mock.calls[0]![0];
    expect(new Uint8Array(await source.arrayBuffer())).toEqual(engineBytes);
  });

  // The stand-in compile reads its source as the real one does: a failed fetch fails it.
  it.each([
    ["the fetch fails", () => Promise.reject(new TypeError("Load failed")), module],
    ["the compile fails", async () => new Response(""), new WebAssembly.CompileError("bad")],
  ])("answers null when %s, so that the load fetches the engine itself", async (_, fetch, outcome) => {
    vi.stubGlobal("fetch", fetch);
    vi.spyOn(WebAssembly, "compileStreaming").mockImplementation(async (source) => {
      await source;
      if (outcome instanceof Error) throw outcome;
      return outcome;
    });
    expect(await compileShippedEngine()).toBeNull();
  });

  it("answers null once the bound has passed without the compile settling", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("fetch", () => never);
    let answer: unknown = "pending";
    void compileShippedEngine().then((module) => (answer = module));
    await vi.advanceTimersByTimeAsync(ENGINE_COMPILE_BOUND_MS - 1);
    expect(answer).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(answer).toBeNull();
  });
});

describe("the store opened as the worker starts", () => {
  it("opens at once, hands that open to the first load and opens anew for each later one", async () => {
    const open = vi.fn(async () => open.mock.calls.length);
    const take = openedEarly(open);
    expect(open).toHaveBeenCalledTimes(1);
    expect(await take()).toBe(1);
    expect(await take()).toBe(2);
    expect(open).toHaveBeenCalledTimes(2);
  });

  // An unhandled rejection fails the run: the early failure waits for the first load unreported.
  it("answers a failed early open to the first load only", async () => {
    const open = vi
      .fn<() => Promise<string>>()
      .mockRejectedValueOnce(new Error("blocked"))
      .mockResolvedValue("store");
    const take = openedEarly(open);
    await new Promise((resolve) => setTimeout(resolve, 0));
    await expect(take()).rejects.toThrow("blocked");
    expect(await take()).toBe("store");
  });
});

// The benchmark inside a page: the stored database through the real worker, and beside it the same
// worker code over the memory file system, the bound that no store can beat. The memory file system is
// measured twice: in a worker, where the stored database runs (the floor of the targets), and on the
// page's thread, where a webview may run the same code faster than in its workers.
import { DatabaseClient, type WorkerLike } from "../src/client.js";
import { spawnOnChannel } from "../tests/channelWorker.js";
import { loadMemoryEngineFrom } from "./memoryEngine.js";
import MemoryWorker from "./memoryWorker.ts?worker&inline";
import { formatComparison, formatFigures, runWorkload, type Figures } from "./workload.js";

export interface PageFigures {
  store: Figures[];
  /** The memory file system in a worker of the same kind as the store's. */
  memoryInWorker: Figures[];
  /** The memory file system on the page's thread. */
  memoryOnPage: Figures[];
  fileSystem: string;
  threads: string;
  wasm: string;
}

async function measure(spawn: () => WorkerLike, userID: string, wasmUrl?: string): Promise<Figures[]> {
  const client = new DatabaseClient({ spawn });
  try {
    if (wasmUrl !== undefined) await client.call("setSqlWasmPath", wasmUrl);
    return await runWorkload(
      (name, ...params) => client.call(name, ...params),
      () => performance.now(),
      userID,
    );
  } finally {
    client.terminate();
  }
}

/** `wasmUrl` is the SQLite engine the page serves, loaded again for the memory bounds. */
export async function benchInPage(spawnStore: () => WorkerLike, wasmUrl: string): Promise<PageFigures> {
  const absoluteWasmUrl = new URL(wasmUrl, location.href).href;
  const memoryOnPage = await measure(
    () => spawnOnChannel({ loadEngine: () => loadMemoryEngineFrom(wasmUrl) }),
    "bench-memory",
  );
  const memoryInWorker = await measure(
    () => new MemoryWorker({ name: "database-memory" }),
    "bench-memory",
    absoluteWasmUrl,
  );
  const store = await measure(spawnStore, `bench-${Date.now()}`);
  return {
    store,
    memoryInWorker,
    memoryOnPage,
    fileSystem: await probeFileSystem(),
    threads: await compareThreads(),
    wasm: await probeWasm(wasmUrl),
  };
}

/** Fixed work without outside references, so that a worker can run it from its source text. */
function hashRounds(): number {
  const bytes = new Uint8Array(1 << 20);
  for (let index = 0; index < bytes.length; index++) bytes[index] = index * 31;
  const began = performance.now();
  let hash = 2166136261;
  for (let round = 0; round < 40; round++) {
    for (let index = 0; index < bytes.length; index++) hash = Math.imul(hash ^ bytes[index]!, 16777619);
  }
  // The hash joins in so that the loop is not optimized away.
  return performance.now() - began + (hash & 0);
}

/** Runs `source` (it answers one message with one message) in a worker made from it; answers its text. */
function askWorker(source: string, argument: unknown, what: string): Promise<string> {
  return new Promise((resolve) => {
    let worker: Worker;
    try {
      worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
    } catch (error) {
      return resolve(`no worker for the ${what}: ${String(error)}`);
    }
    const timer = setTimeout(() => resolve(`no answer from the ${what}`), 30_000);
    worker.onmessage = (event) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(String(event.data));
    };
    worker.onerror = (event) => resolve(`${what} failed: ${event.message}`);
    worker.postMessage(argument);
  });
}

/**
 * The same work timed on the page's thread and in a worker: a webview whose workers run code slower
 * than its page shows it here rather than as the store's cost.
 */
export async function compareThreads(): Promise<string> {
  const page = hashRounds();
  const answer = await askWorker(
    `const hashRounds = ${hashRounds.toString()}; onmessage = () => postMessage(hashRounds());`,
    null,
    "comparison",
  );
  const inWorker = Number(answer);
  if (!Number.isFinite(inWorker)) return answer;
  return (
    `the same work on the page's thread ${page.toFixed(0)} ms, in a worker ${inWorker.toFixed(0)} ms ` +
    `(${(inWorker / Math.max(page, 1)).toFixed(2)}x)`
  );
}

/**
 * How a worker gets the engine: the type the page serves it with (streaming compilation needs
 * application/wasm, else the engine falls back to compiling a copied buffer) and both compile times.
 */
export function probeWasm(wasmUrl: string): Promise<string> {
  return askWorker(
    `onmessage = async (event) => {
      try {
        const response = await fetch(event.data);
        const type = response.headers.get("content-type");
        const bytes = await response.arrayBuffer();
        let streaming = "not offered";
        if (typeof WebAssembly.compileStreaming === "function") {
          const began = performance.now();
          try {
            await WebAssembly.compileStreaming(fetch(event.data));
            streaming = (performance.now() - began).toFixed(0) + " ms";
          } catch (error) {
            streaming = "failed (" + error + ")";
          }
        }
        const began = performance.now();
        await WebAssembly.compile(bytes);
        const buffer = (performance.now() - began).toFixed(0);
        postMessage("served as " + type + "; compiled streaming " + streaming + ", from a buffer " + buffer + " ms");
      } catch (error) {
        postMessage("unavailable: " + error);
      }
    };`,
    new URL(wasmUrl, location.href).href,
    "engine probe",
  );
}

/** Whether a worker of this page can open a file of the origin-private file system for synchronous access. */
export function probeFileSystem(): Promise<string> {
  return askWorker(
    `onmessage = async () => {
      try {
        const root = await navigator.storage.getDirectory();
        const file = await root.getFileHandle("zelquin-probe", { create: true });
        if (typeof file.createSyncAccessHandle !== "function") return postMessage("no synchronous access handles");
        (await file.createSyncAccessHandle()).close();
        await root.removeEntry("zelquin-probe");
        postMessage("synchronous access handles available");
      } catch (error) {
        postMessage("unavailable: " + error);
      }
    };`,
    null,
    "probe",
  );
}

/** The figures as the benchmark prints them: every setting, then the targets. */
export function reportInPage(browser: string, figures: PageFigures): string {
  return [
    `origin-private file system in a worker: ${figures.fileSystem}`,
    `threads: ${figures.threads}`,
    `engine in a worker: ${figures.wasm}`,
    ...formatFigures(`${browser}, memory file system on the page's thread`, figures.memoryOnPage),
    ...formatFigures(`${browser}, memory file system in a worker`, figures.memoryInWorker),
    ...formatFigures(`${browser}, stored (in a worker)`, figures.store),
    ...formatComparison(browser, figures.store, [
      { name: "in a worker", figures: figures.memoryInWorker },
      { name: "on the page's thread", figures: figures.memoryOnPage },
    ]),
  ].join("\n");
}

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

/**
 * The same work timed on the page's thread and in a worker: the memory file system runs on the page's
 * thread and the store in the worker, so a slower worker thread shows here rather than as the store's.
 */
export function compareThreads(): Promise<string> {
  const page = hashRounds();
  return new Promise((resolve) => {
    const source = `const hashRounds = ${hashRounds.toString()}; onmessage = () => postMessage(hashRounds());`;
    let worker: Worker;
    try {
      worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
    } catch (error) {
      return resolve(`no worker for the comparison: ${String(error)}`);
    }
    worker.onmessage = (event) => {
      worker.terminate();
      const inWorker = Number(event.data);
      resolve(
        `the same work on the page's thread ${page.toFixed(0)} ms, in a worker ${inWorker.toFixed(0)} ms ` +
          `(${(inWorker / Math.max(page, 1)).toFixed(2)}x)`,
      );
    };
    worker.onerror = (event) => resolve(`comparison failed: ${event.message}`);
    worker.postMessage(null);
  });
}

/** Whether a worker of this page can open a file of the origin-private file system for synchronous access. */
export function probeFileSystem(): Promise<string> {
  const source = `onmessage = async () => {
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
  };`;
  return new Promise((resolve) => {
    let worker: Worker;
    try {
      worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
    } catch (error) {
      return resolve(`no worker for the probe: ${String(error)}`);
    }
    const timer = setTimeout(() => resolve("no answer from the probe"), 10_000);
    worker.onmessage = (event) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(String(event.data));
    };
    worker.onerror = (event) => resolve(`probe failed: ${event.message}`);
    worker.postMessage(null);
  });
}

/** The figures as the benchmark prints them: every setting, then the targets. */
export function reportInPage(browser: string, figures: PageFigures): string {
  return [
    `origin-private file system in a worker: ${figures.fileSystem}`,
    `threads: ${figures.threads}`,
    ...formatFigures(`${browser}, memory file system on the page's thread`, figures.memoryOnPage),
    ...formatFigures(`${browser}, memory file system in a worker`, figures.memoryInWorker),
    ...formatFigures(`${browser}, stored (in a worker)`, figures.store),
    ...formatComparison(browser, figures.store, [
      { name: "in a worker", figures: figures.memoryInWorker },
      { name: "on the page's thread", figures: figures.memoryOnPage },
    ]),
  ].join("\n");
}

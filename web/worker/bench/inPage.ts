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
  /** IndexedDB alone: one commit of a batch's blocks, several ways. */
  indexedDb: string;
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
    indexedDb: await probeIndexedDb(),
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

/**
 * The store's own floor: bare IndexedDB commits in a worker, as many blocks as a batch of the workload
 * changes, median of many. Beside it the same bytes other ways, to show where a commit's time goes:
 * the durability asked for, one record instead of many, blobs instead of bytes, a commit with one tiny
 * record; and the commit while the worker computes for 10 ms right after sending it: near the bare
 * commit's time (or 10 ms) when IndexedDB works beside the worker's code, their sum when it needs the
 * worker's thread to go on.
 */
export function probeIndexedDb(): Promise<string> {
  return askWorker(
    `onmessage = async (event) => {
      const { blocks, size, rounds } = event.data;
      const done = (request) => new Promise((resolve, reject) => {
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      try {
        const name = "zelquin-bench-commit";
        await done(indexedDB.deleteDatabase(name));
        const open = indexedDB.open(name, 1);
        open.onupgradeneeded = () => open.result.createObjectStore("blocks");
        const database = await done(open);
        const bytes = (length) => Uint8Array.from({ length }, (_, index) => (index * 31) & 255);
        const spin = (ms) => { const until = performance.now() + ms; while (performance.now() < until); };
        const ways = [
          [blocks + " puts of " + size / 1024 + " KiB, relaxed", "relaxed", () => Array.from({ length: blocks }, () => bytes(size))],
          [blocks + " puts of " + size / 1024 + " KiB, default durability", "default", () => Array.from({ length: blocks }, () => bytes(size))],
          [blocks + " puts of " + size / 1024 + " KiB, strict", "strict", () => Array.from({ length: blocks }, () => bytes(size))],
          ["1 put of " + (blocks * size) / 1024 + " KiB, relaxed", "relaxed", () => [bytes(blocks * size)]],
          [blocks + " puts of " + size / 1024 + " KiB blobs, relaxed", "relaxed", () => Array.from({ length: blocks }, () => new Blob([bytes(size)]))],
          ["1 put of 8 bytes, relaxed", "relaxed", () => [bytes(8)]],
          [blocks + " puts of " + size / 1024 + " KiB, relaxed, the worker busy 10 ms meanwhile", "relaxed", () => Array.from({ length: blocks }, () => bytes(size)), 10],
        ];
        const lines = [];
        for (const [label, durability, records, busy] of ways) {
          const times = [];
          for (let round = 0; round < rounds; round++) {
            const values = records();
            const began = performance.now();
            const transaction = database.transaction("blocks", "readwrite", { durability });
            const ended = new Promise((resolve, reject) => {
              transaction.oncomplete = resolve;
              transaction.onabort = () => reject(transaction.error);
            });
            const store = transaction.objectStore("blocks");
            values.forEach((value, index) => store.put(value, index));
            if ("commit" in transaction) transaction.commit();
            if (busy) spin(busy);
            await ended;
            times.push(performance.now() - began);
          }
          times.sort((a, b) => a - b);
          lines.push(label + ": median " + times[rounds >> 1].toFixed(1) + " ms, p95 " + times[Math.floor(rounds * 0.95)].toFixed(1) + " ms");
        }
        database.close();
        await done(indexedDB.deleteDatabase(name));
        lines.push("commit() " + ("commit" in IDBTransaction.prototype ? "offered" : "not offered"));
        postMessage(lines.join("; "));
      } catch (error) {
        postMessage("unavailable: " + error);
      }
    };`,
    { blocks: 13, size: 8192, rounds: 40 },
    "IndexedDB probe",
  );
}

/** The figures as the benchmark prints them: every setting, then the targets. */
export function reportInPage(browser: string, figures: PageFigures): string {
  return [
    `origin-private file system in a worker: ${figures.fileSystem}`,
    `threads: ${figures.threads}`,
    `IndexedDB alone in a worker, one commit (the store's own floor): ${figures.indexedDb}`,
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

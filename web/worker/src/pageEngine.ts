// The engine of the page's database worker: SQLite over its files mirrored in IndexedDB.
import { DEFAULT_SQL_WASM_PATH } from "./databaseWorker.js";
import { loadEngine, type SqlEngine } from "./engine.js";
import { SQL_ENGINE_URL } from "./engineUrl.js";
import { IndexedDbBlocks } from "./indexedDbBlocks.js";
import { MirroredVFS } from "./mirroredVfs.js";
import { unpackedEngine } from "./packedEngine.js";

/** The IndexedDB database that holds the files (the name the first store gave it). */
const STORE_NAME = "zelquin-db";

/** How long a load waits at most for the compile begun at the worker's start. */
export const ENGINE_COMPILE_BOUND_MS = 5000;

/**
 * Compiles the shipped engine, streaming, from the worker's start on, beside the rest of the page's start:
 * from its gzip copy where there is one, else from its file. Answers null when it cannot, or not within
 * the bound: the load then fetches the engine itself.
 */
export function compileShippedEngine(): Promise<WebAssembly.Module | null> {
  const source = unpackedEngine(SQL_ENGINE_URL).then((unpacked) => unpacked ?? fetch(SQL_ENGINE_URL));
  const compiled = WebAssembly.compileStreaming(source).catch(() => null);
  const bound = new Promise<null>((resolve) => setTimeout(() => resolve(null), ENGINE_COMPILE_BOUND_MS));
  return Promise.race([compiled, bound]);
}

/**
 * Where a load takes the engine from: the shipped one from the module compiled at the worker's start
 * when there is one, else from its location; `setSqlWasmPath` may still point elsewhere.
 */
export async function engineSource(
  path: string,
  compiled: Promise<WebAssembly.Module | null>,
): Promise<{ wasmUrl: string; wasmModule?: WebAssembly.Module }> {
  if (path !== DEFAULT_SQL_WASM_PATH) return { wasmUrl: path };
  const module = await compiled;
  return module ? { wasmUrl: SQL_ENGINE_URL, wasmModule: module } : { wasmUrl: SQL_ENGINE_URL };
}

/**
 * Starts `open` at once and hands that open to the first caller; each later caller opens anew, so that a
 * load after a failed one tries again.
 */
export function openedEarly<T>(open: () => Promise<T>): () => Promise<T> {
  let early: Promise<T> | undefined = open();
  early.catch(() => undefined); // answered to the first load
  return () => {
    const taken = early ?? open();
    early = undefined;
    return taken;
  };
}

const openBlockStore = () => IndexedDbBlocks.open(STORE_NAME);

/** The files' IndexedDB database, opened from the worker's start on, beside the engine's compile. */
export const pageBlockStore = (): (() => Promise<IndexedDbBlocks>) => openedEarly(openBlockStore);

export const loadPageEngine = async (
  path: string,
  compiled: Promise<WebAssembly.Module | null> = Promise.resolve(null),
  blocks: () => Promise<IndexedDbBlocks> = openBlockStore,
): Promise<SqlEngine> =>
  loadEngine({
    ...(await engineSource(path, compiled)),
    createVfs: async (module) => new MirroredVFS(STORE_NAME, module, await blocks()),
  });

// The engine of the page's database worker: SQLite over its files mirrored in IndexedDB.
import { DEFAULT_SQL_WASM_PATH } from "./databaseWorker.js";
import { loadEngine, type SqlEngine } from "./engine.js";
import { SQL_ENGINE_URL } from "./engineUrl.js";
import { IndexedDbBlocks } from "./indexedDbBlocks.js";
import { MirroredVFS } from "./mirroredVfs.js";

/** The IndexedDB database that holds the files (the name the first store gave it). */
const STORE_NAME = "zelquin-db";

/**
 * The engine ships with this bundle; `setSqlWasmPath` still points elsewhere when the page asks. A module
 * the page compiled from the shipped engine serves only that one.
 */
export const loadPageEngine = (path: string, compiled?: WebAssembly.Module): Promise<SqlEngine> =>
  loadEngine({
    ...(path === DEFAULT_SQL_WASM_PATH && compiled !== undefined ? { wasmModule: compiled } : {}),
    wasmUrl: path === DEFAULT_SQL_WASM_PATH ? SQL_ENGINE_URL : path,
    createVfs: async (module) => new MirroredVFS(STORE_NAME, module, await IndexedDbBlocks.open(STORE_NAME)),
  });

// The engine of the page's database worker: SQLite over its files mirrored in IndexedDB.
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { DEFAULT_SQL_WASM_PATH } from "./databaseWorker.js";
import { loadEngine, type SqlEngine } from "./engine.js";
import { IndexedDbBlocks } from "./indexedDbBlocks.js";
import { MirroredVFS } from "./mirroredVfs.js";

/** The IndexedDB database that holds the files (the name the first store gave it). */
const STORE_NAME = "zelquin-db";

/** The engine ships with this bundle; `setSqlWasmPath` still points elsewhere when the page asks. */
export const loadPageEngine = (path: string): Promise<SqlEngine> =>
  loadEngine({
    wasmUrl: path === DEFAULT_SQL_WASM_PATH ? wasmUrl : path,
    createVfs: async (module) => new MirroredVFS(STORE_NAME, module, await IndexedDbBlocks.open(STORE_NAME)),
  });

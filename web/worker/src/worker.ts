// Entry of the database worker in the page: SQLite over its files mirrored in IndexedDB.
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { DatabaseWorker, DEFAULT_SQL_WASM_PATH } from "./databaseWorker.js";
import { loadEngine } from "./engine.js";
import { IndexedDbBlocks } from "./indexedDbBlocks.js";
import { MirroredVFS } from "./mirroredVfs.js";
import { serve, type Port } from "./rpc.js";

/** The IndexedDB database that holds the files (the name the first store gave it). */
const STORE_NAME = "zelquin-db";

const worker = new DatabaseWorker({
  // The engine ships with this bundle; `setSqlWasmPath` still points elsewhere when the page asks.
  loadEngine: (path) =>
    loadEngine({
      wasmUrl: path === DEFAULT_SQL_WASM_PATH ? wasmUrl : path,
      createVfs: async (module) =>
        new MirroredVFS(STORE_NAME, module, await IndexedDbBlocks.open(STORE_NAME)),
    }),
});

serve(self as unknown as Port, worker.handle);

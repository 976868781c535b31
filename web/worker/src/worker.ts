// Entry of the database worker in the page: SQLite over its files mirrored in IndexedDB.
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { DatabaseWorker, DEFAULT_SQL_WASM_PATH } from "./databaseWorker.js";
import { loadEngine } from "./engine.js";
import { createStoredVfs } from "./indexedDbBlocks.js";
import { serve, type Port } from "./rpc.js";

const worker = new DatabaseWorker({
  // The engine ships with this bundle; `setSqlWasmPath` still points elsewhere when the page asks.
  loadEngine: (path) =>
    loadEngine({
      wasmUrl: path === DEFAULT_SQL_WASM_PATH ? wasmUrl : path,
      createVfs: createStoredVfs,
    }),
});

serve(self as unknown as Port, worker.handle);

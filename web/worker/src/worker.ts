// Entry of the database worker in the page: SQLite over the IndexedDB block store.
import { IDBBatchAtomicVFS } from "@journeyapps/wa-sqlite/src/examples/IDBBatchAtomicVFS.js";
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { DatabaseWorker, DEFAULT_SQL_WASM_PATH } from "./databaseWorker.js";
import { loadEngine } from "./engine.js";
import { serve, type Port } from "./rpc.js";

interface VfsFactory {
  create(name: string, module: unknown, options?: object): Promise<unknown>;
}

const worker = new DatabaseWorker({
  // The engine ships with this bundle; `setSqlWasmPath` still points elsewhere when the page asks.
  loadEngine: (path) =>
    loadEngine({
      wasmUrl: path === DEFAULT_SQL_WASM_PATH ? wasmUrl : path,
      createVfs: (module) => (IDBBatchAtomicVFS as unknown as VfsFactory).create("zelquin-db", module),
    }),
});

serve(self as unknown as Port, worker.handle);

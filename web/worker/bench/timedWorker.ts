// The page's database worker with a stopwatch on SQLite, for benchmarks: every statement's time inside
// the worker (prepare, bind, step, read) adds up until the page asks for the sum with "statementTime",
// which also starts a new sum. The figure is SQLite's own share, without the channel or the page.
import { IDBBatchAtomicVFS } from "@journeyapps/wa-sqlite/src/examples/IDBBatchAtomicVFS.js";
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";
import { DatabaseWorker } from "../src/databaseWorker.js";
import { loadEngine, type SqlConnection, type SqlEngine } from "../src/engine.js";
import { serve, type Port } from "../src/rpc.js";

interface VfsFactory {
  create(name: string, module: unknown, options?: object): Promise<unknown>;
}

let spent = 0;

function timed(connection: SqlConnection): SqlConnection {
  return {
    ...connection,
    async query(sql, params) {
      const started = performance.now();
      try {
        return await connection.query(sql, params);
      } finally {
        spent += performance.now() - started;
      }
    },
  };
}

const worker = new DatabaseWorker({
  loadEngine: async (): Promise<SqlEngine> => {
    const engine = await loadEngine({
      wasmUrl,
      createVfs: (module) => (IDBBatchAtomicVFS as unknown as VfsFactory).create("zelquin-db", module),
    });
    return { ...engine, open: async (path) => timed(await engine.open(path)) };
  },
});

serve(self as unknown as Port, async (method, params) => {
  if (method !== "statementTime") return worker.handle(method, params);
  const sum = spent;
  spent = 0;
  return { result: sum };
});

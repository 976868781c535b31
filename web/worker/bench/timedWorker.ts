// The page's database worker with a stopwatch on SQLite, for benchmarks: every statement's time inside
// the worker (prepare, bind, step, read) adds up until the page asks for the sum with "statementTime",
// which also starts a new sum. The figure is SQLite's own share, without the channel or the page.
import { DatabaseWorker } from "../src/databaseWorker.js";
import type { SqlConnection } from "../src/engine.js";
import { loadPageEngine } from "../src/pageEngine.js";
import { serve, type Port } from "../src/rpc.js";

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
  loadEngine: async (path) => {
    const engine = await loadPageEngine(path);
    return { ...engine, open: async (file) => timed(await engine.open(file)) };
  },
});

serve(self as unknown as Port, async (method, params) => {
  if (method !== "statementTime") return worker.handle(method, params);
  const sum = spent;
  spent = 0;
  return { result: sum };
});

// What the page uses to reach the database worker.
import { SQL_ENGINE_URL } from "./engineUrl.js";

export {
  DatabaseClient,
  methodOfPageFunction,
  PAGE_FUNCTION_METHODS,
  CALL_TIMEOUT_MS,
  CONNECT_TIMEOUT_MS,
} from "./client.js";
export type { DatabaseClientOptions, WorkerLike } from "./client.js";
export { AnswerCode, type Answer } from "./answer.js";

/**
 * Compiles the worker's SQLite engine on the page, streaming, so that the compile runs while the worker's
 * own code loads; the worker takes the module through `setSqlWasmModule`. Answers null when it cannot.
 */
export function compileSqlEngine(): Promise<WebAssembly.Module | null> {
  return WebAssembly.compileStreaming(fetch(SQL_ENGINE_URL)).catch(() => null);
}

/** Starts the database worker as a module worker. */
export function spawnDatabaseWorker(): Worker {
  return new Worker(new URL("./worker.ts", import.meta.url), { type: "module", name: "database" });
}

// What the page uses to reach the database worker.
export {
  DatabaseClient,
  methodOfPageFunction,
  PAGE_FUNCTION_METHODS,
  CALL_TIMEOUT_MS,
  CONNECT_TIMEOUT_MS,
} from "./client.js";
export type { DatabaseClientOptions, WorkerLike } from "./client.js";
export { AnswerCode, type Answer } from "./answer.js";

/** Starts the database worker as a module worker. */
export function spawnDatabaseWorker(): Worker {
  return new Worker(new URL("./worker.ts", import.meta.url), { type: "module", name: "database" });
}

// The core's view of the local database: one named operation per call, answered as a result. The
// operations run in the database worker (reached through the page, or directly in tests).
import { ImError, type Result } from "../connection/errors.ts";
import { invokeDatabase, isRecordNotFound, type DatabaseCall, type Timers } from "../database/invoke.ts";

export class Db {
  constructor(
    private readonly databaseCall: DatabaseCall,
    private readonly timers: Timers,
  ) {}

  async call<T = unknown>(name: string, ...params: unknown[]): Promise<Result<T>> {
    const answer = await invokeDatabase(this.databaseCall, this.timers, name, ...params);
    if (answer.ok) return { ok: true, value: fromAnswer(answer.value) as T };
    return { ok: false, error: new ImError(answer.error.code, answer.error.message) };
  }

  /** A lookup that may find nothing: undefined for "no row". */
  async find<T = unknown>(name: string, ...params: unknown[]): Promise<Result<T | undefined>> {
    const answer = await invokeDatabase(this.databaseCall, this.timers, name, ...params);
    if (answer.ok) return { ok: true, value: fromAnswer(answer.value) as T };
    if (isRecordNotFound(answer.error)) return { ok: true, value: undefined };
    return { ok: false, error: new ImError(answer.error.code, answer.error.message) };
  }
}

// Rows and lists travel as their JSON text.
function fromAnswer(data: unknown): unknown {
  if (typeof data !== "string" || !(data.startsWith("{") || data.startsWith("["))) return data;
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

/** The page's one database global: the page function's name, then its arguments. */
export const DATABASE_CALL_GLOBAL = "zqDatabaseCall";

/** The page's database as the core calls it: through the one global the page installs. */
export function globalDatabaseCall(global: object): DatabaseCall {
  return async (pageFunction, ...params) => {
    const call = (global as Record<string, unknown>)[DATABASE_CALL_GLOBAL];
    if (typeof call !== "function") throw new Error(`${DATABASE_CALL_GLOBAL} is not installed`);
    return (await (call as DatabaseCall)(pageFunction, ...params)) as string | ArrayBuffer;
  };
}

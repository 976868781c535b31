// The core's view of the local database: one named operation per call, answered as a result. The
// operations run in the database worker (reached through the page, or directly in tests).
import { ImError, type Result } from "../connection/errors.ts";
import { invokeDatabase, isRecordNotFound, type DatabaseCall, type Timers } from "../database/invoke.ts";

export const ErrDatabase = 10006;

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

/**
 * The page's database functions as the core calls them: globals named after each operation. A
 * built-in of the webview under the same name (`close` is the window's own) is never taken for one.
 */
export function globalDatabaseCall(global: object): DatabaseCall {
  return async (pageFunction, ...params) => {
    const fn = (global as Record<string, unknown>)[pageFunction];
    if (typeof fn !== "function" || Function.prototype.toString.call(fn).includes("[native code]"))
      throw new Error(`database function ${pageFunction} is not installed`);
    return (await (fn as (...args: unknown[]) => Promise<string | ArrayBuffer>)(...params)) as
      string | ArrayBuffer;
  };
}

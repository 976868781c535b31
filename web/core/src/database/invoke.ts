// The IM core's side of a database call: the page function answers the worker's answer record; the
// core waits at most 5 seconds for it and turns the record into a result or an error.
import type { Result } from "../records/codec.js";

/** Calls the page function of a database operation (the page's database client, passed in). */
export type DatabaseCall = (pageFunction: string, ...params: unknown[]) => Promise<string | ArrayBuffer>;

export interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface DatabaseError {
  code: number;
  message: string;
}

export const PAGE_CALL_LIMIT_MS = 5_000;
export const INVOKE_TIMEOUT = "invoke javascript timeout, maybe should check  function from javascript";
/** What "no row" becomes inside the core. */
export const RECORD_NOT_FOUND: DatabaseError = { code: 1004, message: "RecordNotFoundError" };

const ANSWER_OK = 0;
const ANSWER_NOT_FOUND = 10002;

export function isRecordNotFound(error: DatabaseError): boolean {
  return error.code === RECORD_NOT_FOUND.code;
}

/**
 * Runs one database operation: answers the record's `data` (raw bytes for `wasmRead`), not-found for
 * code 10002, and the record's code and text for any other failure.
 */
export async function invokeDatabase(
  call: DatabaseCall,
  timers: Timers,
  pageFunction: string,
  ...params: unknown[]
): Promise<Result<unknown, DatabaseError>> {
  let timer: unknown;
  const limit = new Promise<"timeout">((resolve) => {
    timer = timers.setTimeout(() => resolve("timeout"), PAGE_CALL_LIMIT_MS);
  });
  let answer: string | ArrayBuffer | "timeout";
  try {
    answer = await Promise.race([call(pageFunction, ...params), limit]);
  } catch (error) {
    const code = (error as { code?: unknown } | null)?.code;
    return { ok: false, error: { code: typeof code === "number" ? code : -1, message: errorText(error) } };
  } finally {
    timers.clearTimeout(timer);
  }
  if (answer === "timeout") return { ok: false, error: { code: -1, message: INVOKE_TIMEOUT } };
  if (answer instanceof ArrayBuffer) return { ok: true, value: answer };
  let record: { data?: unknown; errCode?: unknown; errMsg?: unknown };
  try {
    record = JSON.parse(answer) as typeof record;
  } catch (error) {
    return { ok: false, error: { code: -1, message: errorText(error) } };
  }
  if (record.errCode === ANSWER_OK) return { ok: true, value: record.data };
  if (record.errCode === ANSWER_NOT_FOUND) return { ok: false, error: RECORD_NOT_FOUND };
  return {
    ok: false,
    error: {
      code: typeof record.errCode === "number" ? record.errCode : -1,
      message: String(record.errMsg ?? ""),
    },
  };
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error)
    return String((error as { message: unknown }).message);
  return String(error);
}

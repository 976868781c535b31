import { errorText } from "../errorText";
import type { DatabaseSeam } from "./client/imClient";

/** The page's database client as the seam needs it (the worker package's DatabaseClient). */
export interface DatabaseClientLike {
  /** Answers the worker's answer record as a JSON text (raw bytes for `wasmRead`). */
  call(pageFunction: string, ...params: unknown[]): Promise<string | ArrayBuffer>;
  ready(): Promise<void>;
}

/** The one global through which the core reaches its database: page function name, then its arguments. */
export const DATABASE_CALL_GLOBAL = "zqDatabaseCall";

// Worker methods the page calls itself answer their record's data, or fail with its code and text.
async function unwrapped(client: DatabaseClientLike, method: string, params: unknown[]): Promise<unknown> {
  const answer = await client.call(method, ...params);
  if (typeof answer !== "string") return answer;
  const record = JSON.parse(answer) as { data?: unknown; errCode?: number; errMsg?: string };
  if (record.errCode !== 0) throw { errCode: record.errCode, errMsg: record.errMsg ?? "" };
  return record.data;
}

export function databaseSeam(
  client: DatabaseClientLike,
  console: Pick<Console, "log"> = globalThis.console,
  target: Record<string, unknown> = globalThis as never,
): DatabaseSeam {
  return {
    installPageFunctions(logCalls) {
      target[DATABASE_CALL_GLOBAL] = async (pageFunction: string, ...params: unknown[]) => {
        if (logCalls) console.log("SDK => db", pageFunction, params);
        try {
          const answer = await client.call(pageFunction, ...params);
          if (logCalls) console.log("SDK => db answer", pageFunction, answer);
          return answer;
        } catch (failure) {
          if (logCalls) console.log("SDK => db failed", pageFunction, errorText(failure));
          throw failure;
        }
      };
    },
    connected: () => client.ready(),
    call: (method, ...params) => unwrapped(client, method, params),
  };
}

const SET_ENGINE_PATH = "setSqlWasmPath";
const ACCEPTED = JSON.stringify({ data: "{}", errCode: 0, errMsg: "" });

/**
 * A client whose worker starts with its first call that does more than name the SQLite engine's
 * location (which the worker would start loading at once); that location is handed over first. Without
 * an account to restore, the sign-in screen needs no database, so the worker and its engine wait for the
 * first sign-in.
 */
export function deferredDatabaseClient(client: DatabaseClientLike): DatabaseClientLike {
  let held: unknown[] | null = null;
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    if (held) client.call(SET_ENGINE_PATH, ...held).catch(() => undefined);
  };
  return {
    call(pageFunction, ...params) {
      if (!started && pageFunction === SET_ENGINE_PATH) {
        held = params;
        return Promise.resolve(ACCEPTED);
      }
      start();
      return client.call(pageFunction, ...params);
    },
    ready() {
      start();
      return client.ready();
    },
  };
}

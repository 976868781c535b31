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

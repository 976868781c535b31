// The engine bridge, core side: one call of a page function (`zqMls…`) that answers a JSON text
// {errCode, errMsg, data}. The native engine answers through the page; a call gives up after 60 s, and
// an answer that arrives later is dropped (each call has its own one-shot slot).
import type { Clock } from "../connection/clock.ts";
import { ImError, type Result } from "../connection/errors.ts";

export const BRIDGE_LIMIT_MS = 60_000;

export interface BridgeHost {
  global: Record<string, unknown>;
  clock: Clock;
}

const failure = (text: string): Result<never> => ({ ok: false, error: ImError.plain(text) });

function readAnswer(value: unknown): Result<unknown> {
  if (typeof value !== "string") return failure("e2ee: engine bridge returned no JSON");
  let answer: unknown;
  try {
    answer = JSON.parse(value);
  } catch (error) {
    return failure(`e2ee: engine bridge JSON: ${error instanceof Error ? error.message : String(error)}`);
  }
  if (typeof answer !== "object" || answer === null || Array.isArray(answer))
    return failure("e2ee: engine bridge JSON: answer is not an object");
  const record = answer as Record<string, unknown>;
  const errCode = record.errCode ?? 0;
  const errMsg = record.errMsg ?? "";
  if (typeof errCode !== "number" || !Number.isInteger(errCode) || typeof errMsg !== "string")
    return failure("e2ee: engine bridge JSON: errCode or errMsg has the wrong type");
  // A native failure keeps its text exactly, even when it is empty.
  if (errCode !== 0) return failure(errMsg);
  return { ok: true, value: record.data ?? null };
}

/** Calls the page function `name` with the arguments; answers its `data` or the failure text. */
export function bridge(host: BridgeHost, name: string, args: unknown[]): Promise<Result<unknown>> {
  const fn = host.global[name];
  if (typeof fn !== "function") return Promise.resolve(failure(`e2ee: window.${name} is not installed`));
  return new Promise((resolve) => {
    let settled = false;
    const finish = (result: Result<unknown>) => {
      if (settled) return;
      settled = true;
      timer.cancel();
      resolve(result);
    };
    const timer = host.clock.setTimer(BRIDGE_LIMIT_MS, () =>
      finish(failure("e2ee: engine bridge timed out")),
    );
    let promise: unknown;
    try {
      promise = (fn as (...all: unknown[]) => unknown)(...args);
    } catch (thrown) {
      finish(failure(rejected(thrown)));
      return;
    }
    Promise.resolve(promise)
      .then((value) => finish(readAnswer(value)))
      .catch((reason: unknown) => finish(failure(rejected(reason))));
  });
}

function rejected(reason: unknown): string {
  if (reason === undefined || reason === null || reason === "") return "e2ee: engine bridge rejected";
  return `e2ee: engine bridge rejected: ${reason instanceof Error ? reason.message : String(reason)}`;
}

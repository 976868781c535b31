import { describe, expect, it } from "vitest";
import { INVOKE_TIMEOUT, invokeDatabase, RECORD_NOT_FOUND, type Timers } from "./invoke.js";

/** Timers that fire only on `fire()`. */
function manualTimers(): Timers & { fire(): void } {
  const pending = new Map<number, () => void>();
  let next = 0;
  return {
    setTimeout: (callback) => (pending.set(++next, callback), next),
    clearTimeout: (handle) => void pending.delete(handle as number),
    fire: () => [...pending.values()].forEach((callback) => callback()),
  };
}

describe("invokeDatabase", () => {
  it.each([
    ['{"data":"{\\"a\\":1}","errCode":0,"errMsg":""}', { ok: true, value: '{"a":1}' }],
    ['{"data":"{}","errCode":10002,"errMsg":"no message with id x"}', { ok: false, error: RECORD_NOT_FOUND }],
    [
      '{"data":"{}","errCode":10001,"errMsg":"{\\"message\\":\\"boom\\"}"}',
      { ok: false, error: { code: 10001, message: '{"message":"boom"}' } },
    ],
    [
      '{"data":"","errCode":10003,"errMsg":"database maybe damaged"}',
      { ok: false, error: { code: 10003, message: "database maybe damaged" } },
    ],
  ])("turns the answer %s into a result", async (answer, expected) => {
    expect(await invokeDatabase(async () => answer, manualTimers(), "getMessage", "si_a_b", "x")).toEqual(
      expected,
    );
  });

  it("passes the raw bytes of wasmRead through", async () => {
    const bytes = new Uint8Array([1, 2]).buffer;
    expect(await invokeDatabase(async () => bytes, manualTimers(), "wasmRead", "f", 0, 2)).toEqual({
      ok: true,
      value: bytes,
    });
  });

  it("gives up after its limit with the invoke time-out text", async () => {
    const timers = manualTimers();
    const pending = invokeDatabase(() => new Promise(() => {}), timers, "getMessage");
    timers.fire();
    expect(await pending).toEqual({ ok: false, error: { code: -1, message: INVOKE_TIMEOUT } });
  });

  it("turns a thrown channel error into an error", async () => {
    const failed = invokeDatabase(
      () => Promise.reject({ code: -32601, message: "Method not found" }),
      manualTimers(),
      "nope",
    );
    expect(await failed).toEqual({ ok: false, error: { code: -32601, message: "Method not found" } });
  });
});

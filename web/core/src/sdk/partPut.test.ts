import { describe, expect, it } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { putPart, type PartTransport } from "./partPut.ts";

const STALL_MS = 10_000;

/** A transport that moves a byte every `everyMs` for `moves` times, then answers 200 (or never). */
function moving(clock: FakeClock, everyMs: number, moves: number, answers: boolean): PartTransport {
  return (_url, _headers, _body, moved, signal) =>
    new Promise((resolve, reject) => {
      signal.addEventListener("abort", () => reject(new Error("aborted")));
      const step = (left: number) => {
        if (left === 0) return answers ? resolve({ status: 200, body: "" }) : undefined;
        clock.setTimer(everyMs, () => {
          moved();
          step(left - 1);
        });
      };
      step(moves);
    });
}

describe("a part's PUT", () => {
  it.each([
    ["moving a byte every 9.9 s for 10 minutes goes through", 9_900, 60, true, { ok: true }, 594_000],
    [
      "moving nothing for 10 s after a minute of moving fails as a network timeout",
      6_000,
      10,
      false,
      { ok: false, code: 10001 },
      70_000,
    ],
  ])("%s", async (_name, everyMs, moves, answers, expected, endsAt) => {
    const clock = new FakeClock();
    const put = putPart(
      clock,
      STALL_MS,
      moving(clock, everyMs, moves, answers),
      "http://store/part/1?signature=s",
      new Headers(),
      new Uint8Array(1),
    );
    let outcome: Awaited<typeof put> | undefined;
    void put.then((settled) => (outcome = settled));
    for (let second = 0; second < 1_000 && outcome === undefined; second++) await clock.advance(1_000);
    expect(outcome?.ok ? { ok: true } : { ok: false, code: outcome?.error.code }).toEqual(expected);
    expect(clock.now() - Date.UTC(2026, 0, 1)).toBe(endsAt);
  });
});

import { describe, expect, it, vi } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { fetchTransport, putPart, type PartTransport } from "./partPut.ts";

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

describe("a part's PUT that does not go through", () => {
  // A refusal the store may lift and a cut connection are network failures the page tries again after
  // a reconnect; a refusal that will not change (a bad signature, no such part) is not.
  const answering =
    (status: number): PartTransport =>
    async () => ({ status, body: "why" });
  const cut: PartTransport = async () => {
    throw new Error("fetch failed");
  };
  it.each([
    ["its connection cut", cut, 10001, "failed: fetch failed"],
    ["refused with 500", answering(500), 10001, "failed, status code 500, body why"],
    ["refused with 502", answering(502), 10001, "failed, status code 502, body why"],
    ["refused with 503", answering(503), 10001, "failed, status code 503, body why"],
    ["refused with 504", answering(504), 10001, "failed, status code 504, body why"],
    ["refused as too slow (408)", answering(408), 10001, "failed, status code 408, body why"],
    ["refused as too many (429)", answering(429), 10001, "failed, status code 429, body why"],
    ["refused for its signature (403)", answering(403), undefined, "failed, status code 403, body why"],
    ["refused as no such part (404)", answering(404), undefined, "failed, status code 404, body why"],
    ["refused as malformed (400)", answering(400), undefined, "failed, status code 400, body why"],
  ])("%s", async (_name, transport, code, says) => {
    const put = await putPart(
      new FakeClock(),
      STALL_MS,
      transport,
      "http://store/part/1?signature=s",
      new Headers(),
      new Uint8Array(1),
    );
    expect(put.ok ? undefined : { code: put.error.code, text: put.error.text }).toEqual({
      code,
      text: expect.stringContaining(`PUT http://store/part/1 ${says}`),
    });
    expect(put.ok ? "" : put.error.text).not.toContain("signature=s");
  });
});

describe("a part's answer over fetch", () => {
  it("keeps moving while its body trickles in, a piece every 6 s for a minute, and then goes through", async () => {
    const clock = new FakeClock();
    // The body gives a piece each time the reader asks for one, once the test has let 6 s pass.
    let asked = 0;
    let give: ((piece: Uint8Array | undefined) => void) | undefined;
    const body = new ReadableStream<Uint8Array>(
      {
        pull: (controller) =>
          new Promise<void>((resolve) => {
            asked++;
            give = (piece) => {
              if (piece) controller.enqueue(piece);
              else controller.close();
              resolve();
            };
          }),
      },
      { highWaterMark: 0 },
    );
    const doFetch = (async () => new Response(body, { status: 200 })) as typeof fetch;
    const put = putPart(
      clock,
      STALL_MS,
      fetchTransport(doFetch),
      "http://store/part/1?signature=s",
      new Headers(),
      new Uint8Array(1),
    );
    let outcome: Awaited<typeof put> | undefined;
    void put.then((settled) => (outcome = settled));
    for (let piece = 1; piece <= 10; piece++) {
      await vi.waitFor(() => expect(asked).toBe(piece));
      await clock.advance(6_000);
      give?.(new Uint8Array([piece]));
    }
    await vi.waitFor(() => expect(asked).toBe(11));
    give?.(undefined);
    await vi.waitFor(() => expect(outcome).toBeDefined());
    const pieces = new Uint8Array(Array.from({ length: 10 }, (_, at) => at + 1));
    expect(outcome).toEqual({ ok: true, value: { status: 200, body: new TextDecoder().decode(pieces) } });
  });
});

import { describe, expect, it } from "vitest";
import { createReconnector } from "./reconnector";
import { retryAfterReconnect, isRetryable } from "./retry";

function setup(fail = false) {
  let now = 1_000_000;
  const log: string[] = [];
  let calls = 0;
  const reconnector = createReconnector({
    reconnect: async () => {
      calls++;
      if (fail) throw { errCode: 10000, errMsg: "Network error" };
    },
    now: () => now,
    log: (line) => log.push(line),
  });
  return { reconnector, log, calls: () => calls, advance: (ms: number) => (now += ms) };
}

describe("reconnector", () => {
  it("stays quiet after 23 s away and reconnects after 25 s; the focus event after it does nothing", async () => {
    const { reconnector, log, calls, advance } = setup();
    reconnector.pageHidden();
    advance(23_000);
    expect(reconnector.pageVisible()).toBeNull();
    reconnector.pageHidden();
    advance(25_000);
    await reconnector.pageVisible();
    expect(reconnector.pageVisible()).toBeNull();
    expect(log).toEqual([
      "conn: back after 23000ms — inside one ping period, core kept it alive",
      "conn: reconnect (resumed after 25s away)",
    ]);
    expect(calls()).toBe(1);
  });

  it("folds a second request less than 2 s after the first into it", async () => {
    const { reconnector, log, calls, advance } = setup();
    const first = reconnector.requestFailed("send timeout");
    advance(1_500);
    expect(reconnector.requestFailed("upload timeout (a.png)")).toBe(first);
    await first;
    advance(600);
    await reconnector.networkChanged();
    expect(log).toEqual([
      "conn: reconnect (send timeout)",
      "conn: upload timeout (a.png) folded (1500ms after the last)",
      "conn: reconnect (network changed)",
    ]);
    expect(calls()).toBe(2);
    expect(reconnector.reconnects()).toBe(2);
  });

  it("only logs a failed reconnect", async () => {
    const { reconnector, log } = setup(true);
    await reconnector.networkChanged();
    expect(log[1]).toBe("conn: reconnect FAILED (network changed): Network error (code 10000)");
  });
});

describe("retry after a reconnect", () => {
  it.each([
    [{ errCode: 10001, errMsg: "Network timeout error" }, true],
    // The link closed under a send waiting for its answer: the core's network error.
    [{ errCode: 10000, errMsg: "conn has closed" }, true],
    [{ errCode: 500, errMsg: "context deadline: TIMEOUT" }, true],
    ["websocket: network is unreachable", true],
    [{ errCode: 10002, errMsg: "Invalid input arguments" }, false],
    [new Error("e2ee: waiting for the primary phone"), false],
  ])("%j retryable: %s", (failure, retryable) => {
    expect(isRetryable(failure)).toBe(retryable);
  });

  it("reconnects, waits 1,200 ms and tries once more; a second failure is the answer", async () => {
    const steps: string[] = [];
    const deps = {
      reconnect: async (reason: string) => void steps.push(`reconnect ${reason}`),
      sleep: async (ms: number) => void steps.push(`sleep ${ms}`),
      log: (line: string) => steps.push(line),
    };
    let attempts = 0;
    const attempt = async () => {
      steps.push(`attempt ${++attempts}`);
      throw { errCode: 10001, errMsg: "Network timeout error" };
    };
    await expect(
      retryAfterReconnect(attempt, "send timeout", deps, "send timeout — reconnecting + retry"),
    ).rejects.toMatchObject({
      errCode: 10001,
    });
    expect(steps).toEqual([
      "attempt 1",
      "send timeout — reconnecting + retry",
      "reconnect send timeout",
      "sleep 1200",
      "attempt 2",
    ]);
  });
});

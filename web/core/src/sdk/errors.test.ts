import { describe, expect, it } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { coreError, ErrNetworkTimeout } from "../connection/errors.ts";
import { exportFunction } from "./exports.ts";
import { NO_SYNC_AFTER_RECONNECT } from "./messaging.ts";
import type { ImCore } from "./session.ts";

// The texts this core adds to its failures read on from the code's own text as one sentence.
describe("a core failure's text", () => {
  it("of a send given up after a reconnect", () => {
    expect(coreError(ErrNetworkTimeout, NO_SYNC_AFTER_RECONNECT).text).toBe(
      "Network timeout error — the link came back but did not sync in time, so the message was not sent again",
    );
  });

  it("of a fault no operation expected", async () => {
    const core = { deps: { log: { debug: () => undefined }, clock: new FakeClock() } } as unknown as ImCore;
    const faulty = exportFunction(core, "getOneConversation", () => {
      throw new TypeError("x is undefined");
    });
    await expect(faulty("op-1")).rejects.toEqual({
      errCode: 10006,
      errMsg: "Internal SDK error: TypeError: x is undefined",
      operationID: "op-1",
    });
  });
});

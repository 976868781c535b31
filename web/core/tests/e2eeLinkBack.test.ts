// Encrypted cores whose link goes down and comes back, with real engines against the devserver: what
// the encryption side could not do for want of an answer is done again as soon as the link is back,
// or after a short back-off while it stays down; none of it waits for the service loop's tick. The
// subject's encryption side runs on a clock of the test's own, never moved to that tick.
import { describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { SERVICE_TICK_MS } from "../src/e2ee/manager.ts";
import { answerOf, until, type TestCore } from "./helpers/core.ts";
import { passShortTimers } from "./helpers/e2eeDevice.ts";
import { encryptedFleet, sendText, texts } from "./helpers/encryptedCore.ts";

const { encryptedCore, server } = encryptedFleet();

// The subject reconnects quickly: the link's return is what the tests wait for, not its pauses.
const subject = (clock: FakeClock) => ({
  encryptionClock: clock,
  tuning: { connTiming: { reconnectPausesMs: [100] } },
});

const registrationFailures = (test: TestCore) =>
  test.hostLines.filter((line) => line.includes("e2ee device registration FAILED")).length;

describe("a device restarted while its link is down", () => {
  it("registers as soon as the link is back: a resend asked meanwhile is served, the page's device id answers, an encrypted send is delivered", async () => {
    // Its timers stand at the real time, as the messages' send times do.
    const clock = new FakeClock(Date.now());
    const start = clock.now();
    const alice = await encryptedCore("x3001", undefined, subject(clock));
    const bob = await encryptedCore("x3002");
    const conversationID = "si_x3001_x3002";
    const words = "sealed before the new device";
    const before = await sendText(alice, words, "x3002");
    await until(async () =>
      expect(await texts(bob, conversationID)).toMatchObject({ [before.clientMsgID]: words }),
    );

    // Alice's program closes and her link goes down; Bob's new device asks her for the message.
    await alice.call("logout");
    await server().control("link", { userID: "x3001", down: true });
    const bob2 = await encryptedCore("x3002");
    await until(() =>
      expect(
        bob2.core.deps.encryption?.active?.resends.get(conversationID, before.clientMsgID)?.k,
      ).toBeGreaterThan(0),
    );

    // Her program starts again from its files with the link still down: registration gets no answer.
    const failed = registrationFailures(alice);
    await alice.call("login", "x3001", await server().token("x3001", 5));
    await until(() => expect(registrationFailures(alice)).toBe(failed + 1));
    const deviceID = answerOf(alice.call("e2eeDeviceID"));

    await server().control("link", { userID: "x3001", down: false });
    await until(async () =>
      expect(await texts(bob2, conversationID)).toMatchObject({ [before.clientMsgID]: words }),
    );
    const manager = alice.core.deps.encryption?.active;
    expect(manager?.registered).toBe(true);
    await clock.advance(250);
    expect(deviceID).toEqual({ done: true, value: [manager?.deviceID] });

    const after = await sendText(alice, "after the link came back", "x3002");
    expect(after.status).toBe(2);
    for (const device of [bob, bob2])
      await until(async () =>
        expect(await texts(device, conversationID)).toMatchObject({
          [after.clientMsgID]: "after the link came back",
        }),
      );
    expect(clock.now() - start).toBeLessThan(SERVICE_TICK_MS);
  });
});

describe("a conversation's sync that gets no answer", () => {
  let run = 0;
  it.each([
    ["following the key group's head", "/e2ee/group/head"],
    ["filing the resend request", "/e2ee/resend/request"],
  ])(
    "is done again after the back-off of 5 s: a new device's older message opens (%s)",
    async (_name, path) => {
      run++;
      const [a, b] = [`x32${run}1`, `x32${run}2`];
      const conversationID = `si_${a}_${b}`;
      const alice = await encryptedCore(a);
      const bob = await encryptedCore(b);
      const words = "sealed before the new device";
      const before = await sendText(alice, words, b);
      await until(async () =>
        expect(await texts(bob, conversationID)).toMatchObject({ [before.clientMsgID]: words }),
      );

      // Bob's new device: while the route is cut, its requests there get no answer.
      const clock = new FakeClock(Date.now());
      const cut = new Set([path]);
      const tried: string[] = [];
      const fetchCut: typeof fetch = (input, init) => {
        const at = new URL(input instanceof Request ? input.url : String(input)).pathname;
        tried.push(at);
        return cut.has(at) ? Promise.reject(new TypeError("fetch failed")) : fetch(input, init);
      };
      // The pauses between a sync's attempts pass; the back-off is moved to by the test.
      const stop = passShortTimers(clock);
      const bob2 = await encryptedCore(b, undefined, { encryptionClock: clock, fetch: fetchCut });
      const manager = () => bob2.core.deps.encryption?.active;
      await until(() => expect(manager()?.syncOwed.has(conversationID)).toBe(true));
      expect(tried).toContain(path);
      await until(() => expect(clock.pendingDelays()).toContain(5_000));
      expect(await texts(bob2, conversationID)).not.toMatchObject({ [before.clientMsgID]: words });

      cut.clear();
      await clock.advance(5_000);
      await until(async () =>
        expect(await texts(bob2, conversationID)).toMatchObject({ [before.clientMsgID]: words }),
      );
      // Nothing is owed any more: a later outage starts its back-off short again.
      expect([...(manager()?.syncOwed ?? ["no manager"])]).toEqual([]);
      stop();
    },
  );
});

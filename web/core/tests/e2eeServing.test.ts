// Resends between whole cores, with real engines and the devserver, the encryption side on a clock the
// test moves: an asked resend is served as soon as its asker can be served, not at the service's tick.
import { afterAll, describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { LOCK_TEXTS } from "../src/e2ee/placeholders.ts";
import { until, type TestCore } from "./helpers/core.ts";
import { passShortTimers } from "./helpers/e2eeDevice.ts";
import { encryptedFleet, sendText, texts } from "./helpers/encryptedCore.ts";

// The encryption side's timers stand at the real time, as the messages' send times do; its short
// pauses pass by themselves, its longer waits only as a test moves the clock.
const clock = new FakeClock(Date.now());
const stopPassing = passShortTimers(clock);
afterAll(() => stopPassing());
const fleet = encryptedFleet();
const encryptedCore = (userID: string) => fleet.encryptedCore(userID, undefined, { encryptionClock: clock });

const managerOf = (test: TestCore) => {
  const manager = test.core.deps.encryption?.active;
  if (!manager) throw new Error("no manager");
  return manager;
};

const shows = (reader: TestCore, conversationID: string, clientMsgID: string, words: string) =>
  until(async () => expect((await texts(reader, conversationID))[clientMsgID]).toBe(words));

describe("an asked resend", () => {
  it("skipped while the author's head reads lag behind the asker's entry, is served once they catch up: the new device reads it within a minute with nothing else happening", async () => {
    const [ada, ben] = [await encryptedCore("lg-ada"), await encryptedCore("lg-ben")];
    const conversationID = "si_lg-ada_lg-ben";
    const m1 = await sendText(ada, "before ben's new device", "lg-ben");
    await shows(ben, conversationID, m1.clientMsgID, "before ben's new device");
    // From now on Ada's head reads come from a replica one change behind the directory.
    await fleet.server().control("e2ee/group/lag", { conversationID, userID: "lg-ada" });
    const dir = managerOf(ada).dir;
    const [readPending, readHead] = [dir.resendPending.bind(dir), dir.groupHead.bind(dir)];
    let asked = false;
    let readForIt = false;
    dir.resendPending = async (ctx, request) => {
      const got = await readPending(ctx, request);
      if (got.ok && got.value.length > 0) asked = true;
      return got;
    };
    dir.groupHead = async (ctx, request) => {
      const got = await readHead(ctx, request);
      if (asked) readForIt = true;
      return got;
    };

    // Ben's new device enters the key group and asks Ada for what came before it. Ada takes the
    // request while her head reads still show the key without that device, and her run ends leaving
    // it for the device to enter (the clock moves only once that run is over, or it would pass her
    // next look before she armed it).
    const ben2 = await encryptedCore("lg-ben");
    await shows(ben2, conversationID, m1.clientMsgID, LOCK_TEXTS.resend);
    await until(() => expect(readForIt).toBe(true));
    const serving = managerOf(ada).serving;
    await until(() =>
      expect([serving.waiting(), serving.waitsForDevices(conversationID)]).toEqual([true, true]),
    );
    await fleet.server().control("e2ee/group/lag", { conversationID, userID: "lg-ada", lag: false });
    const caughtUpAt = clock.now();
    await clock.advance(55_000);
    await shows(ben2, conversationID, m1.clientMsgID, "before ben's new device");
    expect(clock.now() - caughtUpAt).toBeLessThan(60_000);
  }, 60_000);
});

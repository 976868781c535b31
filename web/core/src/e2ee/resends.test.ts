import { describe, expect, it } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { ServeWaits } from "./resends.ts";

describe("what serving left for later", () => {
  it("is looked at again 5, 10, 20, 40, 80, 160 and 320 s on and then no more; a newly left request starts the looks over, a run that leaves nothing ends them", async () => {
    const clock = new FakeClock();
    let woken = 0;
    const waits = new ServeWaits(clock, () => woken++);
    /** One run of the service, leaving what is named. */
    const run = (...left: string[]) => {
      waits.started();
      for (const what of left) waits.later(what);
      waits.ended();
    };
    const armed = () => clock.pendingDelays().map((delay) => delay / 1_000);
    run("r1");
    const looks: number[] = [];
    while (armed().length > 0) {
      const [wait] = armed();
      looks.push(wait!);
      await clock.advance(wait! * 1_000);
      // Each look's run leaves the same request again.
      run("r1");
    }
    expect({ looks, woken }).toEqual({ looks: [5, 10, 20, 40, 80, 160, 320], woken: 7 });
    // A run woken otherwise (a notice) leaving a request the last one did not: the looks start over.
    run("r1", "r2");
    expect(armed()).toEqual([5]);
    // A run in between leaving only what the last one left keeps the look armed as it is.
    await clock.advance(2_000);
    run("r1", "r2");
    await clock.advance(3_000);
    expect({ armed: armed(), woken }).toEqual({ armed: [], woken: 8 });
    run("r1", "r2");
    expect(armed()).toEqual([10]);
    // A run that leaves nothing ends the looks.
    run();
    await clock.advance(60_000);
    expect({ armed: armed(), woken }).toEqual({ armed: [], woken: 8 });
  });
});

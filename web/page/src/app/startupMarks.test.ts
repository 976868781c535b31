import { describe, expect, it } from "vitest";
import { createStartupMarks, type StartupMoment } from "./startupMarks";

describe("startup marks", () => {
  it("logs each moment once, when its frame has been painted, with the time read then", () => {
    const lines: string[] = [];
    const frames: (() => void)[] = [];
    let clock = 1_765_000_000_000.25;
    const { mark } = createStartupMarks({
      log: (line) => lines.push(line),
      afterPaint: (callback) => frames.push(callback),
      now: () => clock,
      sleep: () => new Promise(() => undefined),
    });

    mark("first-paint");
    mark("first-paint");
    expect(lines).toEqual([]);
    clock += 40;
    frames.shift()!();
    mark("qr-shown");
    mark("first-paint");
    clock += 500;
    frames.splice(0).forEach((paint) => paint());

    expect(lines).toEqual(["startup: first-paint 1765000000040.3", "startup: qr-shown 1765000000540.3"]);
  });

  it("logs each step once, at once, without waiting for a paint", () => {
    const lines: string[] = [];
    let clock = 1_765_000_000_000;
    const { step } = createStartupMarks({
      log: (line) => lines.push(line),
      afterPaint: () => undefined,
      now: () => clock,
      sleep: () => new Promise(() => undefined),
    });
    step("worker-connected");
    clock += 25;
    step("engine-ready");
    step("worker-connected");
    expect(lines).toEqual([
      "startup-step: worker-connected 1765000000000.0",
      "startup-step: engine-ready 1765000000025.0",
    ]);
  });

  it("the first screen counts as shown when the QR code or the chat screen has painted, or after the bound", async () => {
    const cases: Array<{ moments: StartupMoment[]; bound: boolean; shown: boolean }> = [
      { moments: ["first-paint"], bound: false, shown: false },
      { moments: ["first-paint", "qr-shown"], bound: false, shown: true },
      { moments: ["chat-shown"], bound: false, shown: true },
      { moments: [], bound: true, shown: true },
    ];
    for (const { moments, bound, shown } of cases) {
      const frames: (() => void)[] = [];
      let elapse: () => void = () => undefined;
      const marks = createStartupMarks({
        log: () => undefined,
        afterPaint: (callback) => frames.push(callback),
        now: () => 0,
        sleep: () => new Promise((resolve) => (elapse = resolve)),
      });
      let settled = false;
      void marks.firstScreenShown(3000).then(() => (settled = true));
      for (const moment of moments) marks.mark(moment);
      await Promise.resolve();
      expect(settled).toBe(false); // nothing counts before its frame has painted
      frames.splice(0).forEach((paint) => paint());
      if (bound) elapse();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(settled, moments.join(",") || "bound").toBe(shown);
    }
  });
});

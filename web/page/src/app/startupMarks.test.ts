import { describe, expect, it } from "vitest";
import { createStartupMarks } from "./startupMarks";

describe("startup marks", () => {
  it("logs each moment once, when its frame has been painted, with the time read then", () => {
    const lines: string[] = [];
    const frames: (() => void)[] = [];
    let clock = 1_765_000_000_000.25;
    const mark = createStartupMarks({
      log: (line) => lines.push(line),
      afterPaint: (callback) => frames.push(callback),
      now: () => clock,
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
});

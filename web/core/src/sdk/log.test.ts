import { describe, expect, it } from "vitest";
import { CoreLog } from "./log.ts";
import { formatLine } from "./hostlog.ts";

describe("core log", () => {
  it.each([
    [false, 6, 0],
    [true, 5, 0],
    [true, 6, 1],
  ])("development %s at level %d writes %d debug lines", (development, level, count) => {
    const lines: string[] = [];
    const log = new CoreLog({ development, level, standardOutput: true }, (_level, line) => lines.push(line));
    log.debug("op", "call", { name: "login", args: ["1001", "secret-token"] });
    expect(lines).toHaveLength(count);
  });

  it("writes info lines only when standard output is on and the level allows them", () => {
    const lines: string[] = [];
    const log = new CoreLog({ level: 5, standardOutput: true }, (_level, line) => lines.push(line));
    log.info("op-1", "login success", { userID: "1001" });
    log.configure({ standardOutput: false });
    log.info("op-2", "dropped");
    expect(lines).toEqual(['[im-sdk-core] INFO op-1 login success {"userID":"1001"}']);
  });

  it("formats host log lines like printf", () => {
    expect(formatLine("seq %s NOT advanced past %d: hand-off failed (%v)", "si_a_b", 7, "timed out")).toBe(
      "seq si_a_b NOT advanced past 7: hand-off failed (timed out)",
    );
    expect(formatLine("100%% of %s", "x")).toBe("100% of x");
    expect(formatLine("%s and %s", "one")).toBe("one and %!s(MISSING)");
  });
});

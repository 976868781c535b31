import { beforeEach, describe, expect, it } from "vitest";
import { FakeCore } from "./fakeCore.test-support";
import { createCoreWatch, stopExcerpt } from "./coreWatch";

const MINUTE = 60_000;
const NOW = 1_700_000_000_000;

function watchWith(lines: string[] = []) {
  const log: string[] = [];
  const events: string[] = [];
  const watch = createCoreWatch({
    now: () => NOW,
    log: (line) => log.push(line),
    outputLines: () => lines,
    alertStopped: () => events.push("alert"),
    reload: () => events.push("reload"),
    localTime: () => "then",
  });
  return { watch, log, events };
}

describe("core watch", () => {
  beforeEach(() => localStorage.clear());

  it("records a stop with its exit code and reloads the page", async () => {
    const core = new FakeCore([]);
    const module = core.install();
    const { watch, log, events } = watchWith(["booting", "! fatal error: out of memory", "trace"]);
    await watch.arm(Promise.resolve(module.runtime!));
    expect(log).toEqual(["core: watching for a stop"]);
    expect(localStorage.getItem("zelquin.coreWatchArmed")).toBe(String(NOW));
    core.exit(2);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(JSON.parse(localStorage.getItem("zelquin.coreFatal")!)).toEqual({
      at: NOW,
      reason: "exit code 2",
      excerpt: ["! fatal error: out of memory", "trace"],
    });
    expect(log[1]).toBe("core: STOPPED (exit code 2) — ! fatal error: out of memory");
    expect(events).toEqual(["reload"]);
    expect(JSON.parse(localStorage.getItem("zelquin.coreReloads")!)).toEqual([NOW]);
    core.uninstall();
  });

  it("after two reloads within 10 minutes stops reloading and shows the alert", () => {
    localStorage.setItem(
      "zelquin.coreReloads",
      JSON.stringify([NOW - 9 * MINUTE, NOW - 9 * MINUTE, NOW - 11 * MINUTE, "x"]),
    );
    const { watch, log, events } = watchWith();
    watch.stopped("exited");
    expect(log).toEqual([
      "core: STOPPED (exited) — it wrote nothing before stopping",
      "core: stopped 3 times in 10 min — not reloading again",
    ]);
    expect(events).toEqual(["alert"]);
  });

  it("starts the excerpt at the last panic or fatal error line, at most 80 lines", () => {
    const lines = Array.from({ length: 150 }, (_, index) => `line ${index}`);
    expect(stopExcerpt(lines)).toEqual(lines.slice(70));
    lines[10] = "! panic: first";
    lines[20] = "! fatal error: second";
    lines[30] = "! not a panic: mentions panic later";
    expect(stopExcerpt(lines)).toEqual(lines.slice(20, 100));
  });

  it("reports a recent previous stop at arming, and says why a core cannot be watched", async () => {
    localStorage.setItem(
      "zelquin.coreFatal",
      JSON.stringify({
        at: NOW - MINUTE,
        reason: "exited",
        excerpt: Array.from({ length: 40 }, (_, i) => `l${i}`),
      }),
    );
    const { watch, log } = watchWith();
    await watch.arm(Promise.resolve({}));
    expect(log[0]).toBe("core: previous stop at then (exited), recovered by reload");
    expect(log.slice(1, 31)).toEqual(Array.from({ length: 30 }, (_, i) => `  l${i}`));
    expect(log[31]).toBe("core: NOT watched — the runtime exposes no exit to hook; a stop will not recover");

    localStorage.clear();
    const failed = watchWith();
    await failed.watch.arm(Promise.reject(new Error("404")));
    await failed.watch.arm(null);
    expect(failed.log).toEqual([
      "core: NOT watched — wasm failed to start: 404",
      "core: NOT watched — the SDK gave no wasm handle; a stop will not recover",
    ]);
  });
});

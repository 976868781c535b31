import { afterEach, describe, expect, it, vi } from "vitest";
import { setIpcTransport } from "../ipc/ipc";
import { FakeIpc } from "../ipc/fakeIpc.test-support";
import { appLog } from "./appLog";
import { createDebugLog, debugLogStore } from "./debugLog";

describe("debug log ring", () => {
  it("keeps the newest 300 lines and copies them oldest first", () => {
    const log = createDebugLog(() => new Date(2026, 0, 2, 9, 5, 7));
    for (let n = 1; n <= 301; n++) log.add(`line ${n}`);
    const { entries } = log.store.get();
    expect(entries).toHaveLength(300);
    expect(entries[0]).toEqual({ id: 301, time: "09:05:07", line: "line 301" });
    expect(entries.at(-1)?.line).toBe("line 2");
    const lines = log.text().split("\n");
    expect(lines[0]).toBe("09:05:07  line 2");
    expect(lines.at(-1)).toBe("09:05:07  line 301");
    log.clear();
    expect(log.text()).toBe("");
  });
});

describe("appLog", () => {
  afterEach(() => setIpcTransport(null));

  it("adds to the ring and sends the line stamped with the UTC time, ignoring a failing sink", async () => {
    const fake = new FakeIpc().on("zelquin_log_line", () => {
      throw "disk full";
    });
    setIpcTransport(fake.invoke);
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    appLog("qr: session abc", new Date(Date.UTC(2026, 11, 14, 5, 6, 7, 89)));
    await new Promise((resolve) => setTimeout(resolve, 0));
    process.off("unhandledRejection", unhandled);
    expect(fake.callsOf("zelquin_log_line")).toEqual([{ line: "2026-12-14T05:06:07.089Z qr: session abc" }]);
    expect(debugLogStore.store.get().entries[0]?.line).toBe("qr: session abc");
    expect(unhandled).not.toHaveBeenCalled();
  });
});

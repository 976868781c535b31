import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { debugLogStore } from "../log/debugLog";
import { COPIED_MS, DebugPanel } from "./DebugPanel";

describe("DebugPanel", () => {
  let root: HTMLElement;
  const press = (key: string, ctrlKey = true, shiftKey = true) =>
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey, shiftKey, cancelable: true }));
    });
  const button = (label: string) =>
    [...root.querySelectorAll("button")].find((element) => element.textContent === label)!;

  beforeEach(async () => {
    vi.useFakeTimers();
    debugLogStore.clear();
    if (debugLogStore.store.get().enabled) debugLogStore.toggle();
    root = document.createElement("div");
    await act(() => render(<DebugPanel />, root));
  });
  afterEach(async () => {
    await act(() => render(null, root));
    vi.useRealTimers();
  });

  it("opens with Ctrl+Shift+D, lists lines newest first, and copies them", async () => {
    await press("d", true, false);
    expect(root.textContent).toBe("");
    await press("D");
    expect(root.textContent).toContain("waiting for events…");

    await act(() => {
      debugLogStore.add("first <b>line</b>");
      debugLogStore.add("second");
    });
    const rows = [...root.querySelectorAll(".debug-row")].map((row) => row.textContent);
    expect(rows[0]).toMatch(/second$/);
    expect(rows[1]).toMatch(/first <b>line<\/b>$/);
    expect(root.querySelector("b")).toBeNull();

    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await act(async () => button("copy").click());
    expect(writeText).toHaveBeenCalledWith(debugLogStore.text());
    expect(button("copied")).toBeDefined();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(COPIED_MS);
    });
    expect(button("copy")).toBeDefined();

    await act(() => button("clear").click());
    expect(root.textContent).toContain("waiting for events…");
    await act(() => button("hide").click());
    expect(root.textContent).toBe("");
  });

  it("leaves the copy button unchanged when the clipboard refuses", async () => {
    await press("d");
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async () => Promise.reject(new Error("denied")) },
      configurable: true,
    });
    await act(async () => button("copy").click());
    expect(button("copy")).toBeDefined();
  });
});

import { act } from "preact/test-utils";
import { vi } from "vitest";

// For tests of the search and bot dialogs under fake timers.

/** Types into the dialog's search field. */
export const typeInto = (root: Element, text: string) =>
  act(() => {
    const input = root.querySelector("input")!;
    input.value = text;
    input.dispatchEvent(new Event("input"));
  });

/** Moves the fake clock on and lets the answers that were due settle. */
export const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

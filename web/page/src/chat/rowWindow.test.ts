import { describe, expect, it } from "vitest";
import { rowWindow, type RowWindowInput } from "./rowWindow";

const base: RowWindowInput = { count: 1000, rowHeight: 60, scrollTop: 0, viewHeight: 600, margin: 8 };

describe("rowWindow", () => {
  it.each<[string, Partial<RowWindowInput>, [number, number]]>([
    ["the top: the view's ten rows and the margin below", {}, [0, 18]],
    ["a row cut at the view's top and bottom is drawn", { scrollTop: 630 }, [2, 29]],
    ["the end: the last row is drawn and nothing after it", { scrollTop: 1000 * 60 - 600 }, [982, 1000]],
    [
      "scrolled past the end (an overscroll) still ends with the last row",
      { scrollTop: 70_000 },
      [991, 1000],
    ],
    ["fewer rows than the view holds: all of them", { count: 3 }, [0, 3]],
    ["no rows", { count: 0 }, [0, 0]],
    ["a view of no height draws its first row and the margin", { viewHeight: 0, scrollTop: 600 }, [2, 19]],
    ["a negative scroll (an elastic bounce) counts as the top", { scrollTop: -40 }, [0, 18]],
  ])("%s", (_name, change, [first, end]) => {
    const input = { ...base, ...change };
    const shown = rowWindow(input);
    expect([shown.first, shown.end]).toEqual([first, end]);
    // The padding keeps the list's whole height, so the scroll bar is as with every row drawn.
    expect(shown.before + (shown.end - shown.first) * input.rowHeight + shown.after).toBe(
      Math.max(0, input.count) * input.rowHeight,
    );
  });
});

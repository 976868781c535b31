import { describe, expect, it } from "vitest";
import {
  HeightsFromEnd,
  rowWindow,
  type DrawnFromEnd,
  type RowWindow,
  type RowWindowInput,
} from "./rowWindow";

/** A fresh index over the rows' heights (top first), asked for the rows to draw. */
function rowWindowFromEnd(
  heights: readonly number[],
  ...view: Parameters<HeightsFromEnd["windowFromEnd"]>
): RowWindow {
  const index = new HeightsFromEnd();
  for (let i = heights.length - 1; i >= 0; i--) index.push(heights[i]!);
  return index.windowFromEnd(...view);
}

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

describe("rowWindowFromEnd", () => {
  // Ten rows of 100 px, then five of 20 px at the end: 1,100 px in all.
  const heights = [...Array<number>(10).fill(100), ...Array<number>(5).fill(20)];
  it.each<[string, number, number, number, [number, number]]>([
    ["at the end: the last rows and the margin above the view", 0, 150, 50, [9, 15]],
    ["a row cut by the view's top edge is drawn", 160, 150, 0, [7, 10]],
    ["the top of the list", 1_000, 100, 0, [0, 1]],
    ["scrolled beyond the top (an elastic bounce) keeps the first row", 1_500, 100, 0, [0, 1]],
    ["a negative distance (beyond the end) counts as the end", -30, 30, 0, [13, 15]],
  ])("%s", (_name, fromEnd, viewHeight, margin, [first, end]) => {
    const shown = rowWindowFromEnd(heights, fromEnd, viewHeight, margin);
    expect([shown.first, shown.end]).toEqual([first, end]);
    const drawn = heights.slice(shown.first, shown.end).reduce((sum, h) => sum + h, 0);
    expect(shown.before + drawn + shown.after).toBe(1_100);
    expect(shown.before).toBe(heights.slice(0, shown.first).reduce((sum, h) => sum + h, 0));
  });

  it("draws nothing for no rows", () => {
    expect(rowWindowFromEnd([], 0, 500, 100)).toEqual({ first: 0, end: 0, before: 0, after: 0 });
  });
});

describe("a steady window", () => {
  // Twenty rows of 100 px; a view of 200 px, drawn 100 px beyond, left out only 200 px farther.
  const heights = Array<number>(20).fill(100);
  it.each<[string, number, DrawnFromEnd | null, [number, number]]>([
    ["nothing drawn yet: the view and the margin", 0, null, [17, 20]],
    ["a top edge within the slack stays", 0, { nearest: 0, farthest: 5 }, [15, 20]],
    ["a top edge beyond the slack moves to half of it", 0, { nearest: 0, farthest: 6 }, [16, 20]],
    ["a top edge short of the margin moves to it", 0, { nearest: 0, farthest: 2 }, [17, 20]],
    ["both edges within the slack stay after a scroll", 500, { nearest: 3, farthest: 9 }, [11, 17]],
    [
      "scrolled up: the bottom edge beyond the slack to half of it, the top to the margin",
      500,
      { nearest: 0, farthest: 5 },
      [12, 17],
    ],
    [
      "scrolled down: the top edge to half the slack, the bottom to the margin",
      0,
      { nearest: 3, farthest: 9 },
      [16, 20],
    ],
  ])("%s", (_name, fromEnd, drawn, [first, end]) => {
    const shown = rowWindowFromEnd(heights, fromEnd, 200, 100, drawn, 200);
    expect([shown.first, shown.end]).toEqual([first, end]);
    expect(shown.before).toBe(first * 100);
    expect(shown.after).toBe((20 - end) * 100);
    // Without slack the drawn rows count for nothing.
    const plain = rowWindowFromEnd(heights, fromEnd, 200, 100, drawn, 0);
    expect(plain).toEqual(rowWindowFromEnd(heights, fromEnd, 200, 100));
  });
});

describe("HeightsFromEnd", () => {
  it("keeps its sums through rows added at the top, removed there and measured anew", () => {
    // Heights from the end, kept beside the index as a plain list.
    const plain: number[] = [];
    const index = new HeightsFromEnd();
    const push = (height: number) => {
      plain.push(height);
      index.push(height);
    };
    const set = (fromEnd: number, height: number) => {
      plain[fromEnd] = height;
      index.set(fromEnd, height);
    };
    for (let i = 0; i < 37; i++) push(20 + ((i * 37) % 61));
    set(0, 5);
    set(13, 140);
    set(36, 0);
    set(31, 77);
    for (let i = 0; i < 6; i++) {
      plain.pop();
      index.pop();
    }
    for (let i = 0; i < 9; i++) push(50 + i);
    set(35, 300);
    expect(index.count).toBe(plain.length);
    const sums = plain.map((_, n) => plain.slice(0, n + 1).reduce((sum, h) => sum + h, 0));
    expect(plain.map((_, n) => index.sumOf(n + 1))).toEqual(sums);
    // Every view over the list draws what a fresh index over the same heights draws.
    const top = [...plain].reverse();
    for (const fromEnd of [-10, 0, 7, 500, 1_234, sums.at(-1)! - 100, sums.at(-1)! + 50]) {
      expect(index.windowFromEnd(fromEnd, 300, 60)).toEqual(rowWindowFromEnd(top, fromEnd, 300, 60));
    }
  });
});

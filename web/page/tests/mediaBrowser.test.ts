// @vitest-environment node
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openTestPage, type TestBrowser } from "./testBrowser";

let browser: TestBrowser;
let page: Page;
beforeAll(async () => {
  ({ browser, page } = await openTestPage("media"));
}, 120_000);
afterAll(() => browser?.close());

const step = <T>(name: string, argument?: unknown) => browser.runStep<T>(page, name, argument);

type Grid = { columns: number; gap: string; width: number; cells: Array<{ width: number; height: number }> };

describe("media bodies in Chromium", () => {
  it.each([
    [1, 1],
    [2, 2],
    [3, 3],
    [4, 2],
    [5, 3],
  ])("an album of %i has %i columns of square cells, 3 px apart, within 300 px", async (count, columns) => {
    const grid = await step<Grid>("album", count);
    expect(grid.columns).toBe(columns);
    expect(grid.gap).toBe("3px");
    expect(grid.width).toBeLessThanOrEqual(300);
    expect(grid.cells).toHaveLength(count);
    if (count === 1) {
      // One item keeps its own shape (120 × 80).
      expect(grid.cells[0]!.width / grid.cells[0]!.height).toBeCloseTo(1.5, 1);
    } else {
      for (const cell of grid.cells) expect(Math.abs(cell.width - cell.height)).toBeLessThanOrEqual(1);
    }
  });

  it("a picture opens the lightbox and a click closes it", async () => {
    await step("album", 2);
    expect(await step("lightbox")).toEqual({ opened: true, closed: true });
  });

  it("a video plays while at least 20 % of it is visible, and pauses while enlarged", async () => {
    expect(await step<number>("video")).toBeGreaterThan(0);
    expect(await step("showPart", 0.3)).toBe("play");
    expect(await step("showPart", 0.1)).toBe("pause");
    expect(await step("showPart", 0.25)).toBe("play");
    expect(await step("zoom")).toEqual({ opened: true, pausedWhileZoomed: true, closed: true });
  });
});

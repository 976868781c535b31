// @vitest-environment node
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openTestPage, type TestBrowser } from "./testBrowser";

let browser: TestBrowser;
let page: Page;
beforeAll(async () => {
  ({ browser, page } = await openTestPage("chat"));
}, 120_000);
afterAll(() => browser?.close());

const step = <T>(name: string, argument?: unknown) => browser.runStep<T>(page, name, argument);

describe("the thread in Chromium", () => {
  it("sticks to the newest message within 120 px, and follows own messages from anywhere", async () => {
    expect(await step("distance")).toBeLessThanOrEqual(1);
    expect(await step("incoming")).toBeLessThanOrEqual(1);
    expect(await step("grow")).toBeLessThanOrEqual(1);
    expect(await step("shrink")).toBeLessThanOrEqual(1);
    // 120 px from the end still counts as at the end; 121 px no longer does.
    expect(await step("scrollAway", 120)).toBe(120);
    expect(await step("incoming")).toBeLessThanOrEqual(1);
    const away = await step<number>("scrollAway", 121);
    expect(away).toBe(121);
    expect(await step<number>("incoming")).toBeGreaterThan(away);
    expect(await step("own")).toBeLessThanOrEqual(1);
  });

  it("moves the focus to the composer for typed characters and plain clicks, never over an overlay", async () => {
    await page.focus("#elsewhere");
    await page.keyboard.press("Control+c");
    expect(await step("focused")).toBe("elsewhere");
    await page.keyboard.type("h");
    expect(await step("focused")).toBe("composer");
    expect(await page.inputValue("#composer")).toBe("h");
    await page.focus("#elsewhere");
    await page.mouse.click(400, 300);
    expect(await step("focused")).toBe("composer");
    await page.focus("#elsewhere");
    await page.evaluate(() => (globalThis as unknown as { setOverlay(on: boolean): void }).setOverlay(true));
    await page.keyboard.type("x");
    expect(await step("focused")).toBe("elsewhere");
    // The click itself takes the focus off the button; it must not land in the composer.
    await page.mouse.click(400, 300);
    expect(await step("focused")).not.toBe("composer");
    expect(await page.inputValue("#composer")).toBe("h");
  });

  it("draws the rows of a long conversation list in and near the view, with the scroll height of all", async () => {
    type View = {
      drawn: number;
      inView: string[];
      active: string;
      scrollHeight: number;
      rowHeight: number;
      menuFor: string;
    };
    const top = await step<View>("listMount");
    expect(top.rowHeight).toBeGreaterThan(30);
    expect(top.scrollHeight).toBeCloseTo(300 * top.rowHeight, 0);
    expect(top.drawn).toBeLessThan(30);
    expect(top.inView[0]).toBe("c0");
    const middle = await step<View>("listScrollTo250");
    expect(middle.inView).toContain("c250");
    expect(middle.active).toBe("c250");
    const end = await step<View>("listScrollEnd");
    expect(end.inView.at(-1)).toBe("c299");
    expect(end.drawn).toBeLessThan(30);
    // A right-click on a row drawn after scrolling opens that conversation's menu.
    await page.click(".conv-row[data-conversation-id='c299']", { button: "right" });
    expect((await step<View>("listScrollEnd")).menuFor).toBe("c299");
    const shrunk = await step<View>("listShrink");
    expect(shrunk.inView).toEqual(["c0", "c1", "c2", "c3", "c4"]);
    await step("listUnmount");
  }, 30_000);

  it("keeps a long thread's view steady while reading back through rows drawn late and older pages", async () => {
    const end = await step<{ distance: number; drawn: number }>("longThread");
    expect(end.distance).toBeLessThanOrEqual(1);
    expect(end.drawn).toBeLessThan(300);
    const back = await step<{ worst: number; oldest: number; drawn: number }>("readBack");
    expect(back.oldest).toBeLessThanOrEqual(880);
    expect(back.worst).toBeLessThanOrEqual(1);
    expect(back.drawn).toBeLessThan(420);
    const near = await step<{ asked: number[]; oldest: number }>("olderNearTop");
    expect(near).toEqual({ asked: [1, 2, 2, 2, 3], oldest: 0 });
  }, 60_000);

  it("draws one row per message coming into a long thread, and stays at its end", async () => {
    await step("longThread");
    const incoming = await step<{ drawn: number[]; distance: number }>("incomingRows");
    expect(incoming.drawn).toEqual(Array<number>(12).fill(1));
    expect(incoming.distance).toBeLessThanOrEqual(1);
  }, 30_000);

  it("opens another long conversation at its end, drawing only rows near it", async () => {
    await step("longThread");
    const opened = await step<{ farthest: number; distance: number }>("switchConversation");
    expect(opened.distance).toBeLessThanOrEqual(1);
    // About 1,800 px of rows of one to five lines from the end; from where the last one was read, 60 and more.
    expect(opened.farthest).toBeLessThan(40);
  });

  it("keeps the view steady while older pages make a short thread long", async () => {
    const start = await step<{ distance: number; drawn: number }>("shortThread");
    expect(start).toEqual({ distance: 0, drawn: 40 });
    const back = await step<{ worst: number; oldest: number; drawn: number }>("readBack", 920);
    expect(back.oldest).toBe(920);
    expect(back.worst).toBeLessThanOrEqual(1);
    // Drawn beyond 60 rows no longer: only those near the view.
    expect(back.drawn).toBeLessThan(80);
  }, 60_000);

  it("keeps every bubble inside the thread whatever its content, the quoted line clipped to one", async () => {
    type Wide = {
      pane: number;
      bubbles: { id: string; inside: boolean; width: number; spills: boolean }[];
      quotes: { lines: number; clipped: boolean; replyShown: boolean }[];
    };
    for (const width of [800, 420]) {
      const shown = await step<Wide>("wideContent", width);
      expect(shown.bubbles).toHaveLength(20);
      const outside = shown.bubbles.filter((bubble) => !bubble.inside || bubble.spills);
      expect(outside, `thread ${shown.pane} px wide`).toEqual([]);
      // No bubble takes more than its row's share, for the own user's and the peer's alike.
      for (const bubble of shown.bubbles) expect(bubble.width).toBeLessThanOrEqual(shown.pane * 0.65);
      expect(shown.quotes).toEqual([
        { lines: 1, clipped: true, replyShown: true },
        { lines: 1, clipped: true, replyShown: true },
      ]);
    }
  });

  it("places a menu opened in the corner 8 px inside the window", async () => {
    const box = await step<{ right: number; bottom: number; left: number; top: number }>("menuInCorner");
    expect(Math.round(box.right)).toBe(8);
    expect(box.top).toBeGreaterThanOrEqual(8);
    expect(Math.round(box.bottom)).toBe(5);
  });

  it("lays a picture's or video's stamp over its lower corner, and clear of the picture and its caption where it has one", async () => {
    type Stamp = { inCorner: boolean; overPicture: boolean; overCaption: boolean | null };
    const stamps = await step<Stamp[]>("pictureStamps");
    expect(stamps).toEqual([
      { inCorner: true, overPicture: true, overCaption: null },
      { inCorner: false, overPicture: false, overCaption: false },
      { inCorner: true, overPicture: true, overCaption: null },
      { inCorner: true, overPicture: true, overCaption: null },
    ]);
  });

  it("keeps a captioned picture's bubble to the picture's width, the stamp beside the caption only where it fits", async () => {
    const cases: Array<[number, number, string, boolean]> = [
      // width, height, caption, stamp beside the caption's last line
      [400, 300, "hi", true],
      [80, 240, "short", false],
      [300, 300, "a caption long enough to wrap over more than one line of the picture's width", true],
      [300, 300, "a caption whose last line leaves the stamp no room beside it: xxxxxxxxxxxxxxxx", false],
    ];
    const shown = await step<Array<Record<string, unknown>>>("captionedPictures", cases);
    shown.forEach((picture, i) => {
      const [width, height, caption, beside] = cases[i]!;
      expect(picture, `${width} × ${height} with "${caption}"`).toEqual({
        bubbleWidth: 0,
        captionInset: true,
        stampInside: true,
        stampClear: true,
        stampBeside: beside,
      });
    });
  });

  it("lays a picture out in its own shape, within 260 × 320, whatever size its snapshot asks for", async () => {
    type Box = { width: number; height: number; image: { width: number; height: number } };
    const shapes: Array<[number, number]> = [
      [120, 80],
      [80, 240],
      [1000, 250],
      [64, 48],
      [400, 1600],
      [1500, 2000],
    ];
    const boxes = await step<Box[]>("pictures", shapes);
    expect(boxes).toHaveLength(shapes.length);
    boxes.forEach((box, i) => {
      const [width, height] = shapes[i]!;
      const shape = `${width} × ${height}`;
      expect(box.width, shape).toBeLessThanOrEqual(260);
      expect(box.height, shape).toBeLessThanOrEqual(320);
      // The box has the picture's own proportions, and the image fills it uncut.
      expect(box.width / box.height, shape).toBeCloseTo(width / height, 1);
      expect(box.image, shape).toEqual({ width: box.width, height: box.height });
    });
  });
});

// Prints the contacts list's figures in Chromium: `npm run bench:contacts -w @zelquin/page`.
// 2,000 friends with Latin and Chinese names: letter sections (target 50 ms) and the contacts screen's
// first render (target 150 ms), each beside its floor from the same run.
import { fileURLToPath } from "node:url";

interface Figures {
  measured: number;
  floor: number;
  letters?: string;
  split?: string;
}
type StartTestBrowser = (
  pageRoot: string,
  config: Record<string, unknown>,
) => Promise<{
  openPage(): Promise<import("playwright-core").Page>;
  runStep<T>(page: import("playwright-core").Page, name: string): Promise<T>;
  close(): Promise<void>;
}>;

const harness = new URL("../../worker/tests/browserHarness.ts", import.meta.url).pathname;
const { startTestBrowser } = (await import(harness)) as { startTestBrowser: StartTestBrowser };
const browser = await startTestBrowser(fileURLToPath(new URL("./contacts", import.meta.url)), {
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
});
try {
  const page = await browser.openPage();
  await page.setViewportSize({ width: 1000, height: 700 });
  const print = (label: string, figures: Figures, target: number) =>
    console.log(
      `${label.padEnd(30)} ${figures.measured.toFixed(1).padStart(7)} ms  floor ${figures.floor.toFixed(1).padStart(6)} ms` +
        `  ratio ${(figures.measured / Math.max(figures.floor, 0.01)).toFixed(2).padStart(5)}  target ${target} ms` +
        `  ${figures.measured <= target ? "ok" : "OVER"}`,
    );
  const sections = await browser.runStep<Figures>(page, "sections");
  print("sections of 2,000 friends", sections, 50);
  console.log(`  (floor: a plain sort of the same keys; sections ${sections.letters})`);
  const rendered = await browser.runStep<Figures>(page, "render");
  print("contacts screen first render", rendered, 150);
  console.log(
    `  (last run: ${rendered.split}; floor: the same rows sorted, without sections, avatars or panes)`,
  );
  const complete = await browser.runStep<Figures>(page, "complete");
  console.log(
    `${"every row in".padEnd(30)} ${complete.measured.toFixed(1).padStart(7)} ms  floor ${complete.floor.toFixed(1).padStart(6)} ms` +
      `  ratio ${(complete.measured / Math.max(complete.floor, 0.01)).toFixed(2).padStart(5)}  (the rest of the rows, a frame after the first)`,
  );
} finally {
  await browser.close();
}

// Prints the chat screen's figures in Chromium: `npm run bench:chat -w @zelquin/page`. Each figure stands
// beside its floor from the same page (plain elements doing the same drawing, or the database's share
// alone), the ratio to that floor and the target.
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";

interface TestBrowser {
  openPage(): Promise<Page>;
  runStep<T>(page: Page, name: string): Promise<T>;
  close(): Promise<void>;
}

interface Figures {
  listLoad: number;
  listDraw: number;
  floorDraw: number;
  listScrollP95: number;
  floorScrollP95: number;
  query: number;
  open: number;
  newestShown: boolean;
  backP95: number;
  floorBackP95: number;
  loadedOlder: number;
  rowsPerMessage: number;
  rowsPerMessageMax: number;
}

// The browser harness lives with the worker's tests, another package: loaded at run time.
const harness = fileURLToPath(new URL("../../worker/tests/browserHarness.ts", import.meta.url));
const { startTestBrowser } = (await import(harness)) as {
  startTestBrowser(root: string, config: Record<string, unknown>): Promise<TestBrowser>;
};
const browser = await startTestBrowser(fileURLToPath(new URL("./chat", import.meta.url)), {
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  define: { __IMCORE_FINGERPRINT__: JSON.stringify("0123456789abcdef") },
});
try {
  const page = await browser.openPage();
  await page.setViewportSize({ width: 1024, height: 726 });
  const f = await browser.runStep<Figures>(page, "bench");
  const line = (what: string, value: number, floor: number, unit: string, target: string) =>
    console.log(
      `${what.padEnd(44)} ${value.toFixed(1).padStart(8)} ${unit.padEnd(4)} floor ${floor.toFixed(1).padStart(7)} ` +
        `ratio ${(value / floor).toFixed(2).padStart(6)}  target ${target}`,
    );
  console.log(`1,000 conversations loaded from the database in ${f.listLoad.toFixed(1)} ms`);
  line("conversation list, first render", f.listDraw, f.floorDraw, "ms", "≤ 300 ms");
  line("conversation list, scroll frame p95", f.listScrollP95, f.floorScrollP95, "ms", "≤ 20 ms");
  line("click → newest of 10,000 shown", f.open, f.query, "ms", "≤ 200 ms (floor: the query alone)");
  if (!f.newestShown) console.log("  (the newest message was not on screen after the click)");
  line(`back through ${f.loadedOlder} older, frame p95`, f.backP95, f.floorBackP95, "ms", "≤ 20 ms");
  line("rows drawn per incoming message (mean of 100)", f.rowsPerMessage, 1, "rows", "1");
  console.log(`  (most rows drawn for one incoming message: ${f.rowsPerMessageMax})`);
} finally {
  await browser.close();
}

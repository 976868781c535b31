// Prints the chat screen's figures in Chromium: `npm run bench:chat -w @zelquin/page`. Each figure stands
// beside its floor from the same page (plain elements doing the same drawing, or the database's share
// alone), the ratio to that floor and the target.
import { openTestPage } from "../tests/testBrowser";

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

const { browser, page } = await openTestPage("chatBench");
try {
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

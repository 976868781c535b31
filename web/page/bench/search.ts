// Search in Chromium: 10,000 stored messages in 200 conversations, the real worker and the IM core's local
// search behind the search dialog; prints the time from the debounced search to the results shown, and
// as its floor SQLite's own time for the statements that search ran, measured inside the worker.
// Run: npm run bench:search -w @zelquin/page
import { fileURLToPath } from "node:url";
import { startTestBrowser } from "@zelquin/worker/browser-harness";

const TARGET_MS = 300;
const browser = await startTestBrowser(fileURLToPath(new URL("./search", import.meta.url)), {
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  define: { __IMCORE_FINGERPRINT__: JSON.stringify("bench") },
});
try {
  const page = await browser.openPage();
  const stored = await browser.runStep<number>(page, "fill");
  const figures = await browser.runStep<{
    shown: number;
    worst: number;
    floor: number;
    former: number;
    rounds: number;
  }>(page, "bench");
  console.log(`stored messages: ${stored} in 200 conversations (Chromium, IndexedDB)`);
  console.log(
    `search to shown results: ${figures.shown.toFixed(0)} ms median, ${figures.worst.toFixed(0)} ms worst of ${figures.rounds} (target ${TARGET_MS} ms)`,
  );
  console.log(
    `floor (SQLite's own time for that search's statements, in the worker): ${figures.floor.toFixed(0)} ms median`,
  );
  console.log(`ratio to the floor: ${(figures.shown / figures.floor).toFixed(2)}`);
  console.log(
    `for comparison, the same searches as one worker call per conversation: ${figures.former.toFixed(0)} ms median`,
  );
} finally {
  await browser.close();
}

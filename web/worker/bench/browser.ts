// Benchmark in Chromium: the real worker over the IndexedDB block store.
import { resolve } from "node:path";
import { startTestBrowser } from "../tests/browserHarness.js";
import { printFigures } from "./workload.js";

// npm runs the benchmark from the package folder.
const browser = await startTestBrowser(resolve(process.cwd(), "tests/browser"));
try {
  const page = await browser.openPage();
  printFigures("Chromium, IndexedDB block store", await browser.runStep(page, "bench"));
} finally {
  await browser.close();
}

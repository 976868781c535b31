// Benchmark in Chromium: the real worker over its store, beside the memory file system in the same page.
import { resolve } from "node:path";
import { startTestBrowser } from "../tests/browserHarness.js";
import type { PageFigures } from "./inPage.js";
import { printComparison, printFigures } from "./workload.js";

// npm runs the benchmark from the package folder.
const browser = await startTestBrowser(resolve(process.cwd(), "tests/browser"));
try {
  const page = await browser.openPage();
  const figures = await browser.runStep<PageFigures>(page, "bench");
  printFigures("Chromium, memory file system", figures.memory);
  printFigures("Chromium, stored", figures.store);
  printComparison("Chromium", figures.store, figures.memory);
} finally {
  await browser.close();
}

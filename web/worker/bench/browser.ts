// Benchmark in Chromium: the real worker over its store, beside the memory file system in the same page.
import { resolve } from "node:path";
import { startTestBrowser } from "../tests/browserHarness.js";
import { reportInPage, type PageFigures } from "./inPage.js";

// npm runs the benchmark from the package folder.
const browser = await startTestBrowser(resolve(process.cwd(), "tests/browser"));
try {
  const page = await browser.openPage();
  console.log(reportInPage("Chromium", await browser.runStep<PageFigures>(page, "bench")));
} finally {
  await browser.close();
}

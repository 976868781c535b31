import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";

// The browser harness lives with the worker's tests, another package: loaded at run time, not imported.
export interface TestBrowser {
  openPage(): Promise<Page>;
  runStep<T>(page: Page, name: string, argument?: unknown): Promise<T>;
  close(): Promise<void>;
}
type StartTestBrowser = (pageRoot: string, config: Record<string, unknown>) => Promise<TestBrowser>;

/** Chromium with one of the pages under browser/ (by folder name), at 800 × 600. */
export async function openTestPage(folder: string): Promise<{ browser: TestBrowser; page: Page }> {
  const harness = new URL("../../worker/tests/browserHarness.ts", import.meta.url).pathname;
  const { startTestBrowser } = (await import(/* @vite-ignore */ harness)) as {
    startTestBrowser: StartTestBrowser;
  };
  const browser = await startTestBrowser(fileURLToPath(new URL(`./browser/${folder}`, import.meta.url)), {
    oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
    define: { __IMCORE_FINGERPRINT__: JSON.stringify("0123456789abcdef") },
  });
  const page = await browser.openPage();
  await page.setViewportSize({ width: 800, height: 600 });
  return { browser, page };
}

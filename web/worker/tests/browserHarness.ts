// Builds the test page with Vite, serves it on 127.0.0.1 and opens Debian's Chromium on a fresh profile.
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Page } from "playwright-core";
import { build } from "vite";

const CHROMIUM = "/usr/bin/chromium";
const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];
const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".wasm": "application/wasm",
};

export interface TestBrowser {
  /** Opens the test page and waits until its steps are installed. */
  openPage(): Promise<Page>;
  /** Runs a step of the test page (after a reload too). */
  runStep<T>(page: Page, name: string, argument?: unknown): Promise<T>;
  close(): Promise<void>;
}

/** `pageRoot` is the test page's folder (given by callers bundled elsewhere, such as the benchmark). */
export async function startTestBrowser(
  pageRoot = fileURLToPath(new URL("./browser", import.meta.url)),
): Promise<TestBrowser> {
  const folder = await mkdtemp(join(tmpdir(), "zelquin-db-browser-"));
  const outDir = join(folder, "dist");
  await build({
    configFile: false,
    logLevel: "silent",
    root: pageRoot,
    base: "./",
    build: { outDir, emptyOutDir: true, target: "es2022" },
  });
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname));
    const file = join(outDir, path === "/" ? "index.html" : path);
    if (!file.startsWith(outDir)) return void response.writeHead(403).end();
    try {
      const body = await readFile(file);
      response
        .writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" })
        .end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const origin = `http://127.0.0.1:${typeof address === "object" && address !== null ? address.port : 0}`;
  // playwright-core's persistent context is Chromium's --user-data-dir, fresh for every run.
  const context = await chromium.launchPersistentContext(join(folder, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
  });

  return {
    async openPage() {
      const page = await context.newPage();
      await page.goto(`${origin}/index.html`);
      await page.waitForFunction(() => "runStep" in globalThis);
      return page;
    },
    async runStep<T>(page: Page, name: string, argument?: unknown) {
      await page.waitForFunction(() => "runStep" in globalThis);
      return (await page.evaluate(
        ([step, value]) =>
          (
            globalThis as unknown as { runStep: (name: string, argument?: unknown) => Promise<unknown> }
          ).runStep(step as string, value),
        [name, argument] as const,
      )) as T;
    },
    async close() {
      await context.close();
      await new Promise((resolve) => server.close(resolve));
      await rm(folder, { recursive: true, force: true });
    },
  };
}

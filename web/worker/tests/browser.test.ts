// The database in Chromium: the real worker over IndexedDB, served from a Vite build of a test page.
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, expect, it } from "vitest";

const CHROMIUM = "/usr/bin/chromium";
const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".wasm": "application/wasm",
};

let folder: string;
let server: Server;
let origin: string;
let context: BrowserContext;

beforeAll(async () => {
  folder = await mkdtemp(join(tmpdir(), "zelquin-db-browser-"));
  const outDir = join(folder, "dist");
  await build({
    configFile: false,
    logLevel: "silent",
    root: fileURLToPath(new URL("./browser", import.meta.url)),
    base: "./",
    build: { outDir, emptyOutDir: true, target: "es2022" },
  });
  server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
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
  origin = `http://127.0.0.1:${typeof address === "object" && address !== null ? address.port : 0}`;
  context = await chromium.launchPersistentContext(join(folder, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}, 120_000);

afterAll(async () => {
  await context?.close();
  await new Promise((resolve) => server?.close(resolve));
  await rm(folder, { recursive: true, force: true });
});

it("keeps the database in IndexedDB across a page reload", async () => {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => "runStep" in globalThis);
  const written = await page.evaluate(() =>
    (globalThis as unknown as { runStep: (n: string) => Promise<unknown> }).runStep("write"),
  );
  expect(written).toMatchObject({ errCode: 0 });

  await page.reload();
  await page.waitForFunction(() => "runStep" in globalThis);
  const read = (await page.evaluate(() =>
    (globalThis as unknown as { runStep: (n: string) => Promise<unknown> }).runStep("read"),
  )) as {
    message: { errCode: number; data: string };
    conversations: { data: string };
  };
  expect(read.message?.errCode, JSON.stringify(read)).toBe(0);
  expect(JSON.parse(read.message.data)).toMatchObject({
    clientMsgID: "kept",
    content: '{"content":"survives"}',
  });
  expect(JSON.parse(read.conversations.data)).toHaveLength(1);
  const stores = await page.evaluate(async () =>
    (await indexedDB.databases()).map((database) => database.name),
  );
  expect(stores.length).toBeGreaterThan(0);
  expect(errors).toEqual([]);
}, 60_000);

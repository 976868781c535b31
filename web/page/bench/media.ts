// Prints sealing and opening throughput for a 50 MB file: `npm run bench:media -w @zelquin/page`.
import { EncryptMediaStream } from "@zelquin/core/media";
import { openMedia, sealMedia } from "../src/media/sealedMedia.ts";

const SIZE = 50 * 1024 * 1024;
const plain = new Uint8Array(SIZE);
for (let i = 0; i < SIZE; i += 65536) crypto.getRandomValues(plain.subarray(i, i + 65536));

async function measure(label: string, run: () => Promise<unknown>): Promise<void> {
  await run(); // warm-up
  const rounds = 3;
  const times: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await run();
    times.push(performance.now() - start);
  }
  const median = times.sort((a, b) => a - b)[1]!;
  console.log(
    `${label.padEnd(34)} ${(SIZE / 1048576 / (median / 1000)).toFixed(1).padStart(8)} MB/s  (median of ${rounds}, ${median.toFixed(0)} ms)`,
  );
}

const { sealed, enc } = await sealMedia(plain);
await measure("page sealMedia (whole buffer)", () => sealMedia(plain));
await measure("page openMedia (whole buffer)", () => openMedia(sealed, enc));
await measure("core EncryptMediaStream (1 MiB)", async () => {
  let at = 0;
  await EncryptMediaStream(
    async (buffer) => {
      const take = Math.min(buffer.length, SIZE - at);
      buffer.set(plain.subarray(at, at + take));
      at += take;
      return take;
    },
    async () => {},
  );
});

// In Chromium against the devserver's object store: a thread of 200 pictures, half of them sealed
// (floor: the same thread with every picture plain), and opening a sealed 50 MB video (floor: fetching
// its bytes without opening them). The page is served by the devserver itself, so its fetches stay on
// one origin.
const THREAD_PICTURES = 200;

async function chromiumFigures(): Promise<void> {
  const { mkdtemp, readFile, rm } = await import("node:fs/promises");
  const { tmpdir } = await import("node:os");
  const { extname, join, normalize } = await import("node:path");
  const { fileURLToPath } = await import("node:url");
  const { build } = await import("vite");
  const { chromium } = await import("playwright-core");
  const devserver = (path: string) => new URL(`../../devserver/src/${path}`, import.meta.url).pathname;
  const { startDevServer } = await import(/* @vite-ignore */ devserver("server.ts"));
  const { im } = await import(/* @vite-ignore */ devserver("im/index.ts"));

  const folder = await mkdtemp(join(tmpdir(), "zelquin-bench-media-"));
  const outDir = join(folder, "dist");
  await build({
    configFile: false,
    logLevel: "silent",
    root: fileURLToPath(new URL("./mediaThread", import.meta.url)),
    base: "./",
    oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
    define: { __IMCORE_FINGERPRINT__: JSON.stringify("0123456789abcdef") },
    build: { outDir, emptyOutDir: true, target: "es2022" },
  } as Parameters<typeof build>[0]);
  const server = await startDevServer({ modules: [im] });
  const types: Record<string, string> = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".css": "text/css",
  };
  server.context.router.onPrefix("GET", "/bench/", async (request: { path: string }) => {
    const file = join(outDir, normalize(request.path.slice("/bench/".length)) || "index.html");
    if (!file.startsWith(outDir)) return { status: 403, body: "" };
    return {
      headers: { "content-type": types[extname(file)] ?? "application/octet-stream" },
      body: await readFile(file),
    };
  });
  const context = await chromium.launchPersistentContext(join(folder, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  try {
    const page = await context.newPage();
    await page.setViewportSize({ width: 800, height: 600 });
    await page.goto(`${server.url}/bench/index.html`);
    const step = <T>(name: string, argument?: unknown) =>
      page.evaluate(
        ([n, a]) =>
          (globalThis as unknown as { runStep(n: unknown, a: unknown): Promise<unknown> }).runStep(n, a),
        [name, argument] as const,
      ) as Promise<T>;
    const controlSecret = server.context.controlSecret as string;
    await step("prepare", { run: "plain", count: THREAD_PICTURES, sealedEvery: 0, controlSecret });
    await step("prepare", { run: "half", count: THREAD_PICTURES, sealedEvery: 2, controlSecret });
    type Thread = { first: number; all: number };
    const floor = await step<Thread>("thread", "plain");
    const half = await step<Thread>("thread", "half");
    const line = (label: string, value: number, base: number, limit: number) =>
      console.log(
        `${label.padEnd(34)} ${value.toFixed(0).padStart(8)} ms  floor ${base.toFixed(0)} ms, ratio ${(value / Math.max(base, 1)).toFixed(2)}  (target ≤ ${limit} ms)`,
      );
    line("thread: first thumbnail (half sealed)", half.first, floor.first, 300);
    line("thread: all visible (half sealed)", half.all, floor.all, 1000);

    await step("prepareVideo", { size: SIZE });
    const video = await step<{ fetchOnly: number; opened: number; local: boolean }>("video");
    const rate = (seconds: number) => SIZE / 1048576 / seconds;
    console.log(
      `${"open sealed 50 MB video".padEnd(34)} ${rate(video.opened).toFixed(1).padStart(8)} MB/s  floor (fetch only) ${rate(video.fetchOnly).toFixed(1)} MB/s, ratio ${(video.fetchOnly / video.opened).toFixed(2)}${video.local ? "" : "  (NOT OPENED)"}`,
    );
  } finally {
    await context.close();
    await server.close();
    await rm(folder, { recursive: true, force: true });
  }
}

await chromiumFigures();

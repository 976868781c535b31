// @vitest-environment node
// A part upload through XMLHttpRequest in Chromium against an object store on a dead link (the part
// taken and never answered, or refused with an answer whose body stops short) ends as a network
// timeout, which the page tries again after a reconnect, and the request is ended.
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { PutAsked, PutOutcome } from "./browser/upload/main";
import { openTestPage, type TestBrowser } from "./testBrowser";

const STALL_MS = 1_000;

let browser: TestBrowser;
let page: Page;
let origin: string;
/** What the store saw of each upload, by path. */
const seen = new Map<string, { bytes: number; closed: boolean }>();

const cors = { "access-control-allow-origin": "*" };

function store(request: IncomingMessage, response: ServerResponse) {
  if (request.method === "OPTIONS") {
    response.writeHead(204, {
      ...cors,
      "access-control-allow-methods": "PUT",
      "access-control-allow-headers": "content-type",
    });
    return void response.end();
  }
  const path = new URL(request.url ?? "/", origin).pathname;
  const upload = { bytes: 0, closed: false };
  seen.set(path, upload);
  request.socket.once("close", () => (upload.closed = true));
  const received = () => {
    // Taken and never answered.
    if (path === "/drop") return;
    // Refused, with a body that stops after its first bytes.
    if (path === "/stall")
      return void response.writeHead(503, { ...cors, "content-length": "64" }).write("Slow Down");
  };
  request.on("data", (chunk: Buffer) => (upload.bytes += chunk.length));
  request.on("end", received);
}

const server = createServer(store);
beforeAll(async () => {
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  ({ browser, page } = await openTestPage("upload"));
}, 120_000);
afterAll(async () => {
  await browser?.close();
  server.closeAllConnections();
  await new Promise((resolve) => server.close(resolve));
});

const put = (path: string, size: number) =>
  browser.runStep<PutOutcome>(page, "put", {
    url: `${origin}${path}?signature=secret`,
    size,
    stallMs: STALL_MS,
  } satisfies PutAsked);

describe("a part's PUT through XMLHttpRequest", () => {
  it.each([
    ["taken and never answered", "/drop"],
    ["refused with a body that stops short", "/stall"],
  ])(
    "%s fails as a network timeout, naming the address without its signature, and ends the request",
    async (_name, path) => {
      const outcome = await put(path, 256 * 1024);
      expect(outcome).toEqual({
        ok: false,
        code: 10001,
        text: `Network timeout error PUT ${origin}${path} moved nothing for ${STALL_MS} ms`,
      });
      expect(seen.get(path)?.bytes).toBe(256 * 1024);
      await vi.waitFor(() => expect(seen.get(path)?.closed).toBe(true), { timeout: 10_000 });
    },
    30_000,
  );
});

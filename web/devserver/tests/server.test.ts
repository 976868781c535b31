import { afterEach, describe, expect, it } from "vitest";
import { jsonBody } from "../src/router.ts";
import { startDevServer, type RunningDevServer } from "../src/server.ts";

describe("devserver", () => {
  let running: RunningDevServer | undefined;
  afterEach(async () => running?.close());

  it("routes JSON requests to installed modules and answers 404 otherwise", async () => {
    running = await startDevServer({
      modules: [
        ({ router, users }) =>
          router.on("POST", "/echo", (request) => ({
            body: { got: jsonBody(request), users: users.size },
          })),
      ],
    });
    const ok = await fetch(`${running.url}/echo`, { method: "POST", body: JSON.stringify({ a: 1 }) });
    expect(await ok.json()).toEqual({ got: { a: 1 }, users: 4 });
    const missing = await fetch(`${running.url}/nowhere`, { method: "POST" });
    expect(missing.status).toBe(404);
  });

  it("refuses a taken port with EADDRINUSE instead of an unhandled error", async () => {
    running = await startDevServer();
    const port = Number(new URL(running.url).port);
    await expect(startDevServer({ port })).rejects.toMatchObject({ code: "EADDRINUSE" });
  });

  it("lets the app's page call it from another origin: preflight answered, every answer allows any origin", async () => {
    running = await startDevServer({
      modules: [({ router }) => router.on("POST", "/echo", (request) => ({ body: jsonBody(request) }))],
    });
    const preflight = await fetch(`${running.url}/echo`, {
      method: "OPTIONS",
      headers: {
        origin: "zelquin://localhost",
        "access-control-request-method": "POST",
        "access-control-request-headers": "content-type,operationid,token",
      },
    });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get("access-control-allow-origin")).toBe("*");
    expect(preflight.headers.get("access-control-allow-headers")).toBe("content-type,operationid,token");
    expect(preflight.headers.get("access-control-allow-methods")).toContain("POST");
    for (const path of ["/echo", "/nowhere"]) {
      const answer = await fetch(`${running.url}${path}`, {
        method: "POST",
        headers: { origin: "zelquin://localhost" },
      });
      expect(answer.headers.get("access-control-allow-origin")).toBe("*");
    }
  });

  it("turns a throwing handler into a 500 answer", async () => {
    running = await startDevServer({
      modules: [({ router }) => router.on("GET", "/boom", () => Promise.reject(new Error("broken")))],
    });
    const reply = await fetch(`${running.url}/boom`);
    expect(reply.status).toBe(500);
    expect(await reply.json()).toEqual({ error: "Error: broken" });
  });
});

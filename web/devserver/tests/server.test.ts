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

  it("turns a throwing handler into a 500 answer", async () => {
    running = await startDevServer({
      modules: [({ router }) => router.on("GET", "/boom", () => Promise.reject(new Error("broken")))],
    });
    const reply = await fetch(`${running.url}/boom`);
    expect(reply.status).toBe(500);
    expect(await reply.json()).toEqual({ error: "Error: broken" });
  });
});

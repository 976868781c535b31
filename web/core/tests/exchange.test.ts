import { afterAll, beforeAll, expect, it } from "vitest";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { exchange } from "./helpers/exchange.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
afterAll(() => server.close());

// The full 10,000-message run is the load benchmark (`npm run bench:load -w @zelquin/core`).
it("three clients exchange messages through the devserver with nothing lost, doubled or out of order", async () => {
  const report = await exchange(server, ["1001", "1002", "1003"], 900);
  expect(report.problems).toEqual([]);
}, 60_000);

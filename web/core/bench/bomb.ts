// A compression bomb on the long connection: one frame of about 1 MiB that inflates to 1,000 MiB.
// Prints how much the process grew while the core refused it (the bound is a few megabytes above
// the largest answer; the target is about twice that bound, under 10 MiB).
// Run: npm run bench:bomb -w @zelquin/core
import { systemClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { LongConnection, StatusConnected } from "../src/connection/longConn.ts";
import { nodeWebSocket, startImDevServer } from "../tests/helpers/devserver.ts";
import { Recorder } from "../tests/helpers/recorder.ts";
import { gzipBomb } from "../tests/helpers/wire.ts";

const bomb = (await gzipBomb(1000)).toString("base64");
const server = await startImDevServer();
const recorder = new Recorder();
const conn = new LongConnection({
  config: { wsAddr: server.wsAddr, userID: "1001", token: await server.token("1001"), platformID: 7 },
  clock: systemClock,
  openSocket: nodeWebSocket,
  log: recorder.log,
  listener: recorder.listener,
  tokenErrorReaction: () => {},
  pushSink: recorder.pushSink,
  onlineStatus: recorder.onlineStatus,
  timing: { reconnectPausesMs: [10] },
});
const [ctx, cancel] = Context.background("bench").withCancel();
conn.Run(ctx);
const settle = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
while (conn.GetConnectionStatus() !== StatusConnected) await settle(5);
await settle(200);
const before = process.memoryUsage().rss;
let peak = before;
const sampler = setInterval(() => (peak = Math.max(peak, process.memoryUsage().rss)), 1);
const started = performance.now();
await server.control("frame", { userID: "1001", raw: bomb });
while (recorder.count("DeCompress failed") === 0) await settle(1);
const elapsed = performance.now() - started;
await settle(50);
clearInterval(sampler);
const refusal = recorder.lines.find((line) => line.msg === "incoming frame refused, reconnecting");
console.log(
  `frame: ${(bomb.length * 0.75) / 1_048_576 < 1 ? "under 1 MiB" : "over 1 MiB"}, inflating to 1000 MiB`,
);
console.log(`refused as: ${String(refusal?.fields?.error)}`);
console.log(`refused after: ${elapsed.toFixed(0)} ms`);
console.log(
  `peak resident growth: ${((peak - before) / 1_048_576).toFixed(1)} MiB (target under 10 MiB: about twice the 5 MiB bound)`,
);
cancel();
await conn.Stop();
await server.close();

// Load on loopback: three clients exchange 10,000 messages through the devserver; prints figures.
// Run: npm run bench:load -w @zelquin/core [-- messages] [--platform-gzip]
// Node's CompressionStream hands every chunk to the thread pool and dominates the run here (a browser's
// does not), so by default the clients use Node's zlib; --platform-gzip measures the stream path.
import { gunzipSync, gzipSync } from "node:zlib";
import type { FrameCompression } from "../src/connection/frames.ts";
import { startImDevServer } from "../tests/helpers/devserver.ts";
import { exchange } from "../tests/helpers/exchange.ts";

const args = process.argv.slice(2);
const total = Number(args.find((arg) => /^\d+$/.test(arg)) ?? 10_000);
const nodeZlib: FrameCompression = {
  gzip: async (data) => new Uint8Array(gzipSync(data)),
  gunzip: async (data, limit) =>
    new Uint8Array(gunzipSync(data, limit === undefined ? {} : { maxOutputLength: limit })),
};
const compression = args.includes("--platform-gzip") ? undefined : nodeZlib;
const server = await startImDevServer();
try {
  const report = await exchange(server, ["1001", "1002", "1003"], total, compression);
  console.log(`gzip: ${compression ? "node:zlib" : "CompressionStream"}`);
  const seconds = report.elapsedMs / 1000;
  console.log(`messages: ${report.messages}`);
  console.log(`elapsed: ${seconds.toFixed(2)} s`);
  console.log(`throughput: ${(report.messages / seconds).toFixed(0)} messages/s`);
  console.log(`problems: ${report.problems.length === 0 ? "none" : report.problems.join("; ")}`);
  process.exitCode = report.problems.length === 0 ? 0 : 1;
} finally {
  await server.close();
}

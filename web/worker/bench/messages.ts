// Benchmark in Node: the real worker code over the in-memory file system, reached through the client
// and a message channel as in the page.
import { performance } from "node:perf_hooks";
import { DatabaseClient } from "../src/client.js";
import { spawnInProcess } from "../tests/harness.js";
import { formatFigures, runWorkload } from "./workload.js";

const client = new DatabaseClient({ spawn: () => spawnInProcess() });
const results = await runWorkload(
  (name, ...params) => client.call(name, ...params),
  () => performance.now(),
  "bench",
);
console.log(formatFigures("Node, memory file system", results).join("\n"));
client.terminate();

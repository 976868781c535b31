// Starts the devserver: `npm start -w @zelquin/devserver -- --port 10080`.
import { parseArgs } from "node:util";
import { im } from "./im/index.ts";
import { startDevServer, type DevModule } from "./server.ts";

// The parts of the stand-in; each adds its routes.
const modules: DevModule[] = [im];

const { values } = parseArgs({
  options: { port: { type: "string", default: "10080" }, host: { type: "string", default: "127.0.0.1" } },
});
const running = await startDevServer({ host: values.host, port: Number(values.port), modules });
console.log(`devserver listening on ${running.url}`);

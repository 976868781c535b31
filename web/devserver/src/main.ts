// Starts the devserver: `npm start -w @zelquin/devserver -- --port 10080`.
import { createConnection, createServer } from "node:net";
import { parseArgs } from "node:util";
import { botsModule } from "./bots/index.ts";
import { im } from "./im/index.ts";
import { listen, startDevServer, type DevModule } from "./server.ts";
import { channelModule } from "./platform/channels.ts";
import { platformModule } from "./platform/index.ts";

// The parts of the stand-in; each adds its routes.
const modules: DevModule[] = [platformModule, im, botsModule, channelModule];

// The page derives three addresses from a server given as an IPv4 address: the platform API on 10008, the
// IM REST API on 10002 and the IM WebSocket on 10001 (at the root). All of them reach this one server.
const DERIVED_PORTS = ["10008", "10002", "10001"];

const { values } = parseArgs({
  options: {
    port: { type: "string", default: "10080" },
    host: { type: "string", default: "127.0.0.1" },
    // For `make run`: tests start their own devservers on free ports and leave these alone.
    "derived-ports": { type: "boolean", default: false },
  },
});
// A second `make run` beside a running one finds its ports taken: say which one and stop.
function portProblem(port: number | string, error: unknown): never {
  const code = (error as NodeJS.ErrnoException | null)?.code;
  const reason =
    code === "EADDRINUSE"
      ? `port ${port} on ${values.host} is taken (another devserver or \`make run\` may be running)`
      : `port ${port} on ${values.host} cannot be used: ${(error as Error | null)?.message ?? String(error)}`;
  console.error(`devserver: ${reason}`);
  process.exit(1);
}

// Tests that drive the control API choose its secret; otherwise it is random and the API unusable.
const running = await startDevServer({
  host: values.host,
  port: Number(values.port),
  modules,
  controlSecret: process.env.ZELQUIN_DEVSERVER_SECRET,
}).catch((error: unknown) => portProblem(values.port, error));
const gateway = running.context.upgrades.get("/msg_gateway");
if (gateway) running.context.upgrades.set("/", gateway);
const mainPort = Number(new URL(running.url).port);

if (values["derived-ports"]) {
  for (const port of DERIVED_PORTS) {
    if (Number(port) === mainPort) continue;
    // A plain byte forwarder: HTTP and WebSocket both pass through unchanged.
    const forwarder = createServer((socket) => {
      const upstream = createConnection(mainPort, values.host);
      socket.pipe(upstream).pipe(socket);
      socket.on("error", () => upstream.destroy());
      upstream.on("error", () => socket.destroy());
    });
    await listen(forwarder, Number(port), values.host).catch((error: unknown) => portProblem(port, error));
  }
}
console.log(`devserver listening on ${running.url}`);
if (values["derived-ports"])
  console.log(`devserver also on ports ${DERIVED_PORTS.join(", ")} of ${values.host}`);

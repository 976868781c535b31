// Send-to-opened on loopback: two whole IM cores with encryption on (a command host each), the
// devserver between them. For each message: from `sendMessage` on one core to the message arriving
// opened on the other. The floor is the engines' own time for the same message (seal on the sender,
// processing on the receiver).
import { systemClock } from "../src/connection/clock.ts";
import type { EngineTime } from "../tests/helpers/e2eeDevice.ts";
import { timeEngineCalls } from "../tests/helpers/e2eeDevice.ts";
import { startCommandHost, type CommandHost } from "../tests/helpers/commandHost.ts";
import { configFor, startTestCore, type TestCore } from "../tests/helpers/core.ts";
import type { ImDevServer } from "../tests/helpers/devserver.ts";
import { memoryFiles } from "../tests/helpers/files.ts";

interface Side {
  test: TestCore;
  host: CommandHost;
  engineTime: EngineTime;
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check: () => boolean, what: string, limitMs = 30_000): Promise<void> {
  const end = performance.now() + limitMs;
  while (!check()) {
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(1);
  }
}

async function encryptedCore(server: ImDevServer, userID: string): Promise<Side> {
  const test = await startTestCore({ clock: systemClock });
  const host = await startCommandHost();
  // The engine bridge is timed on its own, then joins the core's global.
  const engine: Record<string, unknown> = {};
  await host.install(engine);
  const engineTime = timeEngineCalls(engine);
  Object.assign(test.global, engine);
  test.global.fs = memoryFiles();
  await test.call("initSDK", JSON.stringify({ ...JSON.parse(configFor(server)), e2eeEnabled: true }));
  await test.call("login", userID, await server.token(userID, 5));
  await waitFor(() => test.core.deps.encryption?.active?.registered === true, `${userID} registered`);
  return { test, host, engineTime };
}

/** Whether the receiving core reported the message with its clear text. */
const arrived = (side: Side, clientMsgID: string, text: string) =>
  side.test.events.some(
    (event) =>
      event.event === "OnRecvNewMessages" &&
      (JSON.parse(event.data ?? "[]") as Array<{ clientMsgID: string; textElem?: { content: string } }>).some(
        (msg) => msg.clientMsgID === clientMsgID && msg.textElem?.content === text,
      ),
  );

export async function sendToOpened(
  server: ImDevServer,
  total: number,
  figure: (name: string, value: number, floor: number, unit: string, target: string) => void,
  percentile: (values: number[], p: number) => number,
): Promise<void> {
  const sides: Side[] = [];
  try {
    const ada = await encryptedCore(server, "path_a");
    sides.push(ada);
    const ben = await encryptedCore(server, "path_b");
    sides.push(ben);
    const latencies: number[] = [];
    const floors: number[] = [];
    // The first message founds the key group and is left out.
    for (let i = -1; i < total; i++) {
      const text = `path ${i}`;
      const engineBefore = ada.engineTime.total + ben.engineTime.total;
      const begin = performance.now();
      const [created] = await ada.test.call<string[]>("createTextMessage", text);
      const sent = JSON.parse(
        await ada.test.call<string>("sendMessage", created, "path_b", "", "", false),
      ) as {
        clientMsgID: string;
      };
      await waitFor(() => arrived(ben, sent.clientMsgID, text), `message ${i} opened`);
      if (i < 0) continue;
      latencies.push(performance.now() - begin);
      floors.push(ada.engineTime.total + ben.engineTime.total - engineBefore);
    }
    figure("send-to-opened-on-peer p50", percentile(latencies, 50), percentile(floors, 50), "ms", "—");
    figure("send-to-opened-on-peer p95", percentile(latencies, 95), percentile(floors, 95), "ms", "≤ 200 ms");
  } finally {
    for (const side of sides) {
      await side.test.close();
      await side.host.close();
    }
  }
}

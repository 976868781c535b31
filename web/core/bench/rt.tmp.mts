import { startImDevServer, nodeWebSocket } from "../tests/helpers/devserver.ts";
import { LongConnection, StatusConnected } from "../src/connection/longConn.ts";
import { systemClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { silentLogger } from "../src/connection/events.ts";
import { Recorder } from "../tests/helpers/recorder.ts";
import { GetMaxSeqReq, GetMaxSeqResp } from "../src/connection/messages.ts";
const server = await startImDevServer();
const r = new Recorder();
const conn = new LongConnection({
  config: { wsAddr: server.wsAddr, userID: "1001", token: await server.token("1001"), platformID: 7 },
  clock: systemClock,
  openSocket: nodeWebSocket,
  log: silentLogger,
  listener: r.listener,
  tokenErrorReaction: () => {},
  pushSink: r.pushSink,
  onlineStatus: r.onlineStatus,
});
const [ctx, cancel] = Context.background("x").withCancel();
conn.Run(ctx);
while (conn.GetConnectionStatus() !== StatusConnected) await new Promise((res) => setTimeout(res, 5));
for (let round = 0; round < 3; round++) {
  const t = performance.now();
  for (let i = 0; i < 100; i++)
    await conn.SendReqWaitResp(
      Context.background("op"),
      GetMaxSeqReq,
      { userID: "1001" },
      1001,
      GetMaxSeqResp,
    );
  console.log("rt ms", (performance.now() - t) / 100);
}
cancel();
await conn.Stop();
await server.close();

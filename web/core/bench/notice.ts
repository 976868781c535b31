// A group notice listing 100,000 members, from the devserver to a logged-in core: prints how long the
// core's local calls waited while it handled the notice (the target is under 1 s), and the longest
// time the thread was held at once.
// Run: npm run bench:notice -w @zelquin/core [-- members]
import { gzipSync } from "node:zlib";
import { systemClock } from "../src/connection/clock.ts";
import { GeneralWsResp, WsPushMsg } from "../src/connection/frames.ts";
import { encodeGob } from "../src/connection/gob.ts";
import { PushMessages } from "../src/connection/messages.ts";
import { encodeProto } from "../src/connection/protobuf.ts";
import { eventsNamed, loggedInCore } from "../tests/helpers/core.ts";
import { startImDevServer } from "../tests/helpers/devserver.ts";
import { emptyMsg } from "../tests/helpers/wire.ts";

const count = Number(process.argv.slice(2).find((arg) => /^\d+$/.test(arg)) ?? 100_000);
const settle = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const server = await startImDevServer();
const core = await loggedInCore(server, "1001", { clock: systemClock });
try {
  while (eventsNamed(core, "OnSyncServerFinish").length === 0) await settle(10);
  const members = Array.from({ length: count }, (_, index) => ({ groupID: "g1", userID: `u${index}` }));
  const content = JSON.stringify({
    detail: JSON.stringify({ group: { groupID: "g1" }, invitedUserList: members }),
  });
  const notice = {
    ...emptyMsg,
    seq: 1,
    sessionType: 2,
    groupID: "g1",
    sendID: "1002",
    msgFrom: 200,
    contentType: 1509,
  };
  const push = encodeProto(PushMessages, {
    msgs: {},
    notificationMsgs: {
      n_g1: { Msgs: [{ ...notice, content: new TextEncoder().encode(content) }], isEnd: true, endSeq: 1 },
    },
  });
  // Encoded here beforehand: the devserver runs on this thread, and only the core's work is measured.
  const frame = gzipSync(
    encodeGob(GeneralWsResp, {
      ReqIdentifier: WsPushMsg,
      ErrCode: 0,
      ErrMsg: "",
      MsgIncr: "",
      OperationID: "",
      Data: push,
    }),
  ).toString("base64");
  let held = 0;
  let last = performance.now();
  const sampler = setInterval(() => {
    const now = performance.now();
    held = Math.max(held, now - last);
    last = now;
  }, 1);
  const started = performance.now();
  await server.control("frame", { userID: "1001", raw: frame });
  let waited = 0;
  let calls = 0;
  while (eventsNamed(core, "OnGroupMemberAdded").length === 0) {
    const asked = performance.now();
    await core.call("getTotalUnreadMsgCount");
    waited = Math.max(waited, performance.now() - asked);
    calls += 1;
    await settle(5);
  }
  clearInterval(sampler);
  console.log(`members: ${count}`);
  console.log(`handled after: ${(performance.now() - started).toFixed(0)} ms`);
  console.log(`local calls meanwhile: ${calls}, longest wait ${waited.toFixed(0)} ms (target under 1000 ms)`);
  console.log(`longest time the thread was held: ${held.toFixed(0)} ms`);
} finally {
  await core.close();
  await server.close();
}

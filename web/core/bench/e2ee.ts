// Key-group figures on loopback: real engines (one command host per device; the large group's members
// that are only added share a few) and the devserver's directory. Beside each figure: the engine's own
// time for the same step in the same run (the floor) and the ratio to it.
// Run: npm run bench:e2ee -w @zelquin/core [-- messages] [--devices 1000] [--case path]
import { systemClock } from "../src/connection/clock.ts";
import { follow } from "../src/e2ee/keyGroups/catchUp.ts";
import { keyFor } from "../src/e2ee/keyGroups/keyGroups.ts";
import { startImDevServer } from "../tests/helpers/devserver.ts";
import { registerMembers, startDevice, testMessage, type TestDevice } from "../tests/helpers/e2eeDevice.ts";
import { sendToOpened } from "./path.ts";

const args = process.argv.slice(2);
const total = Number(args.find((arg) => /^\d+$/.test(arg)) ?? 300);
// The large group (1,000 devices for its targets; the default keeps a short run short).
const manyAt = args.indexOf("--devices");
const many = manyAt >= 0 ? Number(args[manyAt + 1]) : 100;
// One case alone: "path" (send-to-opened between two whole cores).
const caseAt = args.indexOf("--case");
const only = caseAt >= 0 ? args[caseAt + 1] : undefined;
if (only !== undefined && only !== "path") throw new Error(`unknown case ${only} (known: path)`);
const server = await startImDevServer();
const devices: TestDevice[] = [];
const start = async (userID: string, count: number) => {
  const made: TestDevice[] = [];
  for (let i = 0; i < count; i++) made.push(await startDevice(server, systemClock, userID));
  devices.push(...made);
  made.forEach(sinceStart);
  return made;
};
const sinceStart = (device: TestDevice) => Object.assign(device.engineTime, { longest: 0, longestName: "" });
const bytes = (text: string) => new TextEncoder().encode(text);
const percentile = (values: number[], p: number) => {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? 0;
};
const figure = (name: string, value: number, floor: number, unit: string, target: string) =>
  console.log(
    `${name}: ${value.toFixed(2)} ${unit}; engine floor ${floor.toFixed(2)} ${unit}; ratio ${(value / Math.max(floor, 1e-6)).toFixed(2)} (target ${target})`,
  );
/** Wall time of the work and the time the device's engine spent in the step's own calls. */
async function timed<T>(device: TestDevice, step: string[], work: () => Promise<T>) {
  const inStep = () => step.reduce((sum, name) => sum + (device.engineTime.byName.get(name) ?? 0), 0);
  const engineBefore = inStep();
  const begin = performance.now();
  const value = await work();
  return { value, ms: performance.now() - begin, engineMs: inStep() - engineBefore };
}
if (only === "path") {
  try {
    await sendToOpened(server, Number(args.find((arg) => /^\d+$/.test(arg)) ?? 100), figure, percentile);
  } finally {
    await server.close();
  }
  process.exit(0);
}
const SEAL = ["zqMlsEncrypt", "zqMlsFingerprint"];
const PROCESS = ["zqMlsProcess", "zqMlsProcessBatch"];

try {
  // A direct chat between two users with five devices each.
  const [A1, ...As] = await start("bench_a", 5);
  const [B1, ...Bs] = await start("bench_b", 5);
  if (!A1 || !B1) throw new Error("no devices");
  const conversationID = "si_bench_a_bench_b";
  const seal = (clientMsgID: string, words: string) =>
    A1.manager.EncryptForConversation(A1.ctx, conversationID, "bench_b", clientMsgID, 101, bytes(words));
  const founded = await seal("warm", "warm");
  if (!founded.ok || !founded.value.encrypted) throw new Error("no key group founded");

  const latencies: number[] = [];
  const floors: number[] = [];
  const sent: Uint8Array[] = [];
  const began = performance.now();
  // Seals that asked the directory nothing: the key was fresh.
  const freshLatencies: number[] = [];
  const freshFloors: number[] = [];
  for (let i = 0; i < total; i++) {
    const asked = A1.sent.length;
    const step = await timed(A1, SEAL, async () => {
      const sealed = await seal(`m${i}`, `message ${i}`);
      if (!sealed.ok) throw new Error(sealed.error.text);
      await server.control("push", {
        msg: {
          sendID: "bench_a",
          recvID: "bench_b",
          sessionType: 1,
          contentType: 101,
          clientMsgID: `m${i}`,
          content: new TextDecoder().decode(sealed.value.content),
        },
      });
      return sealed.value.content;
    });
    sent.push(step.value);
    latencies.push(step.ms);
    floors.push(step.engineMs);
    if (A1.sent.length === asked) {
      freshLatencies.push(step.ms);
      freshFloors.push(step.engineMs);
    }
  }
  const seconds = (performance.now() - began) / 1000;
  const floorSeconds = floors.reduce((sum, ms) => sum + ms, 0) / 1000;
  figure("seal+send (1:1, 10 devices)", total / seconds, total / floorSeconds, "msg/s", "≥ 50 msg/s");
  figure("seal+send p50", percentile(latencies, 50), percentile(floors, 50), "ms", "—");
  figure("seal+send p95", percentile(latencies, 95), percentile(floors, 95), "ms", "—");
  figure(
    `seal+send p95 inside fresh (${freshLatencies.length} of ${total})`,
    percentile(freshLatencies, 95),
    percentile(freshFloors, 95),
    "ms",
    "≤ 40 ms",
  );

  // B1 enters the key group with a first message, then opens a batch of 200.
  B1.manager.welcomed.close();
  const batch = (list: Uint8Array[], from: number) =>
    list.map((content, i) =>
      testMessage({ sendID: "bench_a", clientMsgID: `m${from + i}`, content, sendTime: Date.now() }),
    );
  await B1.manager.DecryptBatch(B1.ctx, conversationID, batch(sent.slice(0, 1), 0));
  const opened = await timed(B1, PROCESS, () =>
    B1.manager.DecryptBatch(B1.ctx, conversationID, batch(sent.slice(1, 201), 1)),
  );
  figure("200-message batch opened", opened.ms, opened.engineMs, "ms", "≤ 2000 ms");

  // Ten more devices join (20 in all), then 100 commits that B2 has not seen, all staged by A1.
  const more = await start("bench_b", 10);
  const grown = await seal("grow", "grow");
  if (!grown.ok) throw new Error(grown.error.text);
  const B2 = Bs[0] as TestDevice;
  const kgB2 = B2.manager.keyGroups;
  const refB2 = kgB2.refFor(conversationID);
  if (!refB2) throw new Error("no reference");
  await follow(kgB2, B2.ctx, refB2);
  const kgA = A1.manager.keyGroups;
  const refA = kgA.refFor(conversationID);
  if (!refA) throw new Error("no reference");
  const key = keyFor(conversationID, 1);
  for (let i = 0; i < 100; i++) {
    const epoch = await kgA.epoch(key.groupID);
    const staged = await A1.manager.engine.StageChange(key.groupID, [], []);
    if (!staged.ok) throw new Error(staged.error.text);
    const accepted = await kgA.submit(A1.ctx, refA, "change", key, epoch, staged.value, {
      added: [],
      removed: [],
    });
    if (!accepted.ok || !accepted.value) throw new Error("a change was not accepted");
  }
  const caught = await timed(B2, PROCESS, () => follow(kgB2, B2.ctx, refB2));
  if (!caught.value.ok) throw new Error(caught.value.error.text);
  figure("catch-up of 100 commits (20 devices)", caught.ms, caught.engineMs, "ms", "≤ 5000 ms");

  console.log(`devices: ${devices.length} (${As.length + Bs.length + more.length + 2} in the chat)`);

  // A chat of `many` devices: found, one device added, a member applying it, and a seal. The founder
  // and one member run whole; the others are registered devices with real engines and one key package
  // each, served by a few command hosts (one process per device does not fit a shared machine).
  const [M1] = await start("bench_m", 1);
  const madeAt = performance.now();
  await registerMembers(server, systemClock, "bench_n", many - 2);
  const crowd = [await startDevice(server, systemClock, "bench_n", { packages: 2 })];
  console.log(
    `${many - 2} member devices registered in ${((performance.now() - madeAt) / 1000).toFixed(1)} s`,
  );
  devices.push(...crowd);
  crowd.forEach(sinceStart);
  if (!M1) throw new Error("no devices");
  const big = "si_bench_m_bench_n";
  const sealBig = (clientMsgID: string) =>
    M1.manager.EncryptForConversation(M1.ctx, big, "bench_n", clientMsgID, 101, bytes(clientMsgID));
  const FOUND = ["zqMlsStageFound", "zqMlsMergeStaged"];
  const founding = await timed(M1, FOUND, () => sealBig("found"));
  if (!founding.value.ok) throw new Error(founding.value.error.text);
  figure(`found (${many} devices)`, founding.ms, founding.engineMs, "ms", "≤ 10000 ms at 1,000");
  const member = crowd[0] as TestDevice;
  const refMember = member.manager.keyGroups.refFor(big);
  if (!refMember) throw new Error("no reference");
  const entered = await follow(member.manager.keyGroups, member.ctx, refMember);
  if (!entered.ok) throw new Error(entered.error.text);
  crowd.push(...(await start("bench_n", 1)));
  await new Promise((resolve) => setTimeout(resolve, 3_000));
  const adding = await timed(M1, ["zqMlsStageChange", "zqMlsMergeStaged"], () => sealBig("add"));
  if (!adding.value.ok) throw new Error(adding.value.error.text);
  figure(`add one (${many} devices)`, adding.ms, adding.engineMs, "ms", "≤ 1000 ms at 1,000");
  const applying = await timed(member, PROCESS, () =>
    follow(member.manager.keyGroups, member.ctx, refMember),
  );
  if (!applying.value.ok) throw new Error(applying.value.error.text);
  figure(`a member applying it (${many} devices)`, applying.ms, applying.engineMs, "ms", "≤ 500 ms at 1,000");
  const sealing = await timed(M1, SEAL, () => sealBig("seal"));
  if (!sealing.value.ok) throw new Error(sealing.value.error.text);
  figure(`a seal (${many} devices)`, sealing.ms, sealing.engineMs, "ms", "≤ 50 ms at 1,000");
  // Start-up calls (opening the engine, making key packages) are left out: they never run on a send.
  const longest = devices.reduce((worst, device) =>
    device.engineTime.longest > worst.engineTime.longest ? device : worst,
  );
  console.log(
    `longest single engine call: ${longest.engineTime.longest.toFixed(2)} ms (${longest.engineTime.longestName})`,
  );
} finally {
  await Promise.all(devices.map((device) => device.host.close()));
  await server.close();
}

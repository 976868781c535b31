// Who may sit in a key group and write in it, tried as an attacker would: real engines and the
// devserver's directory, on a fake clock. Also the guards around entering groups and redeliveries.
import { afterAll, describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import type { MsgData } from "../src/connection/messages.ts";
import type { E2EEGroupRef, E2EEResendView } from "../src/e2ee/directory.ts";
import { wasmEngine, type Engine } from "../src/e2ee/engine.ts";
import { encodeOrdered } from "../src/e2ee/envelope.ts";
import { enter } from "../src/e2ee/keyGroups/catchUp.ts";
import {
  keyFor,
  OUTSIDER_TEXT,
  SYNCING_TEXT,
  UNREGISTERED_DEVICE_TEXT,
  type Key,
} from "../src/e2ee/keyGroups/keyGroups.ts";
import { lockedContent, restore, type RecoveredMessage } from "../src/e2ee/ordered.ts";
import { serveChunk } from "../src/e2ee/resends.ts";
import { startCommandHost, type CommandHost } from "./helpers/commandHost.ts";
import { deviceFleet, drive, sealText, testMessage, type TestDevice } from "./helpers/e2eeDevice.ts";

const clock = new FakeClock();
const fleet = deviceFleet(clock);
const hosts: CommandHost[] = [];
afterAll(async () => {
  await Promise.all(hosts.map((host) => host.close()));
});

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (value: Uint8Array) => new TextDecoder().decode(value);
const UNAVAILABLE = text(lockedContent("unavailable"));
let run = 0;
const users = (...names: string[]): string[] & [string, string, string] => {
  run++;
  return names.map((name) => `t${name}${run}`) as string[] & [string, string, string];
};
const direct = (x: string, y: string) => `si_${[x, y].sort().join("_")}`;
const must = <T>(result: { ok: true; value: T } | { ok: false; error: { text: string } }): T => {
  if (!result.ok) throw new Error(result.error.text);
  return result.value;
};
const refOf = (device: TestDevice, conversationID: string): E2EEGroupRef => {
  const ref = device.manager.keyGroups.refFor(conversationID);
  if (!ref) throw new Error("no reference");
  return ref;
};

/** Receives messages on a device; answers what each row shows. */
async function receive(to: TestDevice, conversationID: string, messages: MsgData[]) {
  to.manager.welcomed.close();
  await drive(clock, to.manager.DecryptBatch(to.ctx, conversationID, messages));
  return messages.map((item) => text(item.content));
}
const arrived = (sendID: string, clientMsgID: string, content: Uint8Array) =>
  testMessage({ sendID, clientMsgID, content, sendTime: clock.now() });

/** An engine outside the directory: a key package for any identity its holder chooses. */
async function looseEngine(name: string): Promise<Engine> {
  const host = await startCommandHost();
  hosts.push(host);
  const global: Record<string, unknown> = {};
  await host.install(global);
  const engine = wasmEngine({ global, clock });
  must(await engine.newEngine(`${name}.mls`));
  return engine;
}

/** Seals as a raw engine would, claiming the step given (the step held by default). */
async function sealRaw(engine: Engine, key: Key, words: string, claimedStep?: number) {
  const payload = must(await engine.Encrypt(key.groupID, bytes(words)));
  const step = claimedStep ?? must(await engine.Epoch(key.groupID));
  const fingerprint = must(await engine.Fingerprint(key.groupID));
  return encodeOrdered({ generation: key.g, step, fingerprint, payload });
}

/** Adds a key package to the group with a change that declares the device honestly. */
async function addDeclared(
  by: TestDevice,
  conversationID: string,
  keyPackage: Uint8Array,
  device: { userID: string; deviceID: string },
) {
  const key = keyFor(conversationID, 1);
  const kg = by.manager.keyGroups;
  const staged = must(await by.manager.engine.StageChange(key.groupID, [keyPackage], []));
  const step = await kg.epoch(key.groupID);
  const accepted = await kg.locked(conversationID, () =>
    kg.submit(by.ctx, refOf(by, conversationID), "change", key, step, staged, {
      added: [device],
      removed: [],
    }),
  );
  expect(must(accepted)).toBe(true);
  return { key, welcome: staged.Welcome };
}

/** Keeps the directory quiet about the devices it would remove, as a broken or colluding one might. */
function quietHead(device: TestDevice) {
  const head = device.base.groupHead;
  device.overrides.groupHead = async (ctx, req) => {
    const got = await head(ctx, req);
    return got.ok ? { ok: true, value: { ...got.value, remove: [] } } : got;
  };
}

describe("attacks on who may hold and use a key group", () => {
  it.each<[string, () => Promise<void>]>([
    [
      "a member adds an invented device of another user and speaks through it",
      async () => {
        const [a, c] = users("a", "c");
        const conversationID = direct(a, c);
        const A1 = await fleet.device(a);
        const C1 = await fleet.device(c);
        const C2 = await fleet.device(c);
        const found = await sealText(clock, C1, a, conversationID, "m0", "hello");
        expect(await receive(A1, conversationID, [arrived(c, "m0", found.content)])).toEqual(["hello"]);
        expect(await receive(C2, conversationID, [arrived(c, "m0", found.content)])).toEqual(["hello"]);

        // C1 makes a credential naming A with a device id of its choosing, and adds it, declared.
        const invented = await looseEngine(`invented${run}`);
        must(await invented.CreateCredential(a, "invented"));
        const [keyPackage] = must(await invented.GenerateKeyPackages(1));
        const { key, welcome } = await addDeclared(C1, conversationID, keyPackage as Uint8Array, {
          userID: a,
          deviceID: "invented",
        });
        must(await invented.JoinFromWelcome(welcome, key.groupID));
        const spoken = await sealRaw(invented, key, "words put in A's mouth");

        // C2 follows the change and is handed the invented device's message as A's.
        const shown = await receive(C2, conversationID, [arrived(a, "x1", spoken)]);
        // A1, told nothing by the directory about the device to remove, would seal to it.
        await receive(A1, conversationID, [arrived(a, "x1", spoken)]);
        quietHead(A1);
        await clock.advance(3_000);
        const sent = await drive(
          clock,
          A1.manager.EncryptForConversation(A1.ctx, conversationID, c, "m1", 101, bytes("secret")),
        );
        const reported = (device: TestDevice, words: string) =>
          device.logs.some((line) => line.level === "error" && line.msg.includes(words));
        expect({
          shown,
          sent: sent.ok ? "sealed" : sent.error.text,
          // Every accepted change is checked, the attacker's own device's too.
          changeReported: [C1, C2, A1].map((device) =>
            reported(device, "added a device not registered to its user"),
          ),
          messageReported: reported(C2, "a message came from a device not registered to its user"),
          suspect: [C2, A1].map((device) => device.manager.keyGroups.suspectStep(conversationID)),
        }).toEqual({
          shown: [UNAVAILABLE],
          sent: UNREGISTERED_DEVICE_TEXT,
          changeReported: [true, true, true],
          messageReported: true,
          suspect: [2, 2],
        });
        expect(
          C2.logs.find((line) => line.msg.includes("a message came from a device"))?.fields,
        ).toMatchObject({
          conversationID,
          device: `${a}/invented`,
        });
        expect(C2.hostLines.some((line) => line.startsWith("e2ee SECURITY"))).toBe(true);
      },
    ],
    [
      "a removed device keeps writing at the key it held",
      async () => {
        const [a, b] = users("a", "b");
        const conversationID = direct(a, b);
        const A1 = await fleet.device(a);
        await fleet.device(b);
        const B2 = await fleet.device(b);
        const found = await sealText(clock, A1, b, conversationID, "m0", "hello");
        expect(await receive(B2, conversationID, [arrived(a, "m0", found.content)])).toEqual(["hello"]);

        // B2 is revoked; A1's next send commits its removal (step 1 to 2).
        await fleet.server().control("e2ee/revoked", { userID: b, deviceIDs: [B2.deviceID] });
        await clock.advance(3_000);
        await sealText(clock, A1, b, conversationID, "m1", "after removal");
        expect(await A1.manager.keyGroups.epoch(keyFor(conversationID, 1).groupID)).toBe(2);

        // B2 itself: the directory no longer counts it, so it must not seal at the key it kept.
        const sent = await drive(
          clock,
          B2.manager.EncryptForConversation(B2.ctx, conversationID, a, "r1", 101, bytes("still here")),
        );
        // A client that seals anyway, with its true step or claiming the current one.
        const key = keyFor(conversationID, 1);
        const honest = await sealRaw(B2.manager.engine, key, "still here");
        const lying = await sealRaw(B2.manager.engine, key, "still here, step 2", 2);
        const shown = await receive(A1, conversationID, [arrived(b, "r2", honest), arrived(b, "r3", lying)]);
        expect({ sent: sent.ok ? "sealed" : sent.error.text.startsWith(`${SYNCING_TEXT}: `), shown }).toEqual(
          {
            sent: true,
            shown: [UNAVAILABLE, UNAVAILABLE],
          },
        );
        expect(A1.logs.filter((line) => line.msg.includes("no longer in the key group"))).toHaveLength(2);
      },
    ],
    [
      "a redelivery is asked for into a group that holds a stranger",
      async () => {
        const [a, b, c] = users("a", "b", "c");
        const conversationID = direct(a, b);
        const A1 = await fleet.device(a);
        const B1 = await fleet.device(b);
        const C1 = await fleet.device(c);
        const found = await sealText(clock, B1, a, conversationID, "m0", "for a only");
        await receive(A1, conversationID, [arrived(b, "m0", found.content)]);
        // A1 adds a device of a third user; the directory keeps quiet about removing it.
        const packages = must(
          await A1.base.consumeKeyPackages(A1.ctx, { devices: [{ userID: c, deviceID: C1.deviceID }] }),
        );
        const keyPackage = packages.get(c)?.[0]?.keyPackage as Uint8Array;
        await addDeclared(A1, conversationID, keyPackage, { userID: c, deviceID: C1.deviceID });
        quietHead(B1);
        const sentOut: Uint8Array[] = [];
        B1.manager.hooks.readMessage = async () => ({
          ContentType: 101,
          Content: bytes("for a only"),
          SendTime: clock.now(),
          Sender: b,
        });
        B1.manager.hooks.sendHandshake = async (_ctx, _conversationID, content) => {
          sentOut.push(content);
          return undefined;
        };
        const request: E2EEResendView = {
          conversationID,
          clientMsgID: "m0",
          requesterUserID: a,
          requesterDeviceID: A1.deviceID,
        };
        const [served, goOn] = await drive(
          clock,
          serveChunk(B1.manager, B1.ctx, conversationID, [request], new Set(), () => 0),
        );
        expect({ served, goOn, sent: sentOut.length }).toEqual({ served: [], goOn: false, sent: 0 });
        expect(B1.logs.find((line) => line.msg === "e2ee cannot serve resends here yet")).toMatchObject({
          fields: { conversationID, error: OUTSIDER_TEXT },
        });
      },
    ],
  ])("%s", async (_name, attack) => {
    await attack();
  });
});

describe("guards that hold today", () => {
  it("a redelivery within its own batch rewrites the row only for the author or this user", async () => {
    const [a, b, c] = users("a", "b", "c");
    const B1 = await fleet.device(b);
    const conversationID = `sg_${run}`;
    const cases: Array<[sender: string, rewritten: boolean]> = [
      [c, false],
      [a, true],
      [b, true],
      ["", true],
    ];
    for (const [sender, rewritten] of cases) {
      const row = testMessage({ sendID: a, clientMsgID: `m-${sender}`, content: bytes("locked") });
      const item: RecoveredMessage = {
        ClientMsgID: row.clientMsgID,
        ContentType: 0,
        Content: bytes("redelivered"),
        Carrier: "",
        Sender: sender,
      };
      await restore(B1.manager, B1.ctx, conversationID, [item], new Map([[row.clientMsgID, row]]));
      expect([sender, text(row.content)]).toEqual([sender, rewritten ? "redelivered" : "locked"]);
    }
    expect(B1.logs.filter((line) => line.msg.includes("neither wrote the message"))).toEqual([
      expect.objectContaining({ level: "warn", fields: expect.objectContaining({ sender: c }) }),
    ]);
  });

  it("a Welcome older than the step held is not entered again", async () => {
    const [a, b] = users("a", "b");
    const conversationID = direct(a, b);
    const A1 = await fleet.device(a);
    const B1 = await fleet.device(b);
    const found = await sealText(clock, A1, b, conversationID, "m0", "hello");
    await receive(B1, conversationID, [arrived(a, "m0", found.content)]);
    const [welcome] = must(await B1.base.groupWelcomes(B1.ctx, { deviceID: B1.deviceID }));
    if (!welcome) throw new Error("no Welcome kept");
    // A second device of b moves the group to step 2, which B1 follows.
    await fleet.device(b);
    await clock.advance(3_000);
    const moved = await sealText(clock, A1, b, conversationID, "m1", "again");
    expect(await receive(B1, conversationID, [arrived(a, "m1", moved.content)])).toEqual(["again"]);
    const kg = B1.manager.keyGroups;
    const joins = () => B1.host.commands.filter((command) => command.cmd.includes("join")).length;
    const before = { joins: joins(), state: kg.store.get(conversationID) };
    expect(await enter(kg, B1.ctx, welcome)).toBe(false);
    expect({ joins: joins(), state: kg.store.get(conversationID) }).toEqual(before);
    expect(await kg.epoch(keyFor(conversationID, 1).groupID)).toBe(2);
  });
});

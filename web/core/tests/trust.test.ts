// Who may sit in a key group and write in it, tried as an attacker would: real engines and the
// devserver's directory, on a fake clock. Also the guards around entering groups and redeliveries.
import { afterAll, describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { ImError } from "../src/connection/errors.ts";
import type { MsgData } from "../src/connection/messages.ts";
import type { GroupContext } from "../src/e2ee/conversations.ts";
import type {
  E2EEGroupChangeView,
  E2EEGroupHeadResp,
  E2EEGroupRef,
  E2EEResendView,
} from "../src/e2ee/directory.ts";
import { wasmEngine, type Engine, type Staged } from "../src/e2ee/engine.ts";
import { decodeEnvelope, encodeOrdered, openKeyGroupPayload } from "../src/e2ee/envelope.ts";
import { ENCRYPTION_FAILED_TEXT } from "../src/e2ee/ordered.ts";
import { enter, enterWaiting, join } from "../src/e2ee/keyGroups/catchUp.ts";
import { RecordStore } from "../src/e2ee/files.ts";
import { DeviceLists } from "../src/e2ee/keyGroups/devices.ts";
import { Context } from "../src/connection/context.ts";
import { KeyGroupStore } from "../src/e2ee/keyGroups/store.ts";
import {
  commitHash,
  KeyGroups,
  keyFor,
  OUTSIDER_TEXT,
  SYNCING_TEXT,
  UNREGISTERED_DEVICE_TEXT,
  type Key,
} from "../src/e2ee/keyGroups/keyGroups.ts";
import { lockedContent, restore, type LockState, type RecoveredMessage } from "../src/e2ee/ordered.ts";
import { RESEND_RETRY_MS, serveChunk, serveConversation, serveResends } from "../src/e2ee/resends.ts";
import { E2EE_EXPORTS, type ExportEnv } from "../src/e2ee/exports.ts";
import { startCommandHost, type CommandHost } from "./helpers/commandHost.ts";
import {
  askAgain,
  deviceFleet,
  drive,
  runService,
  sealText,
  testMessage,
  type TestDevice,
} from "./helpers/e2eeDevice.ts";
import { receiveRows, textRow, withRows } from "./helpers/rows.ts";
import { bytesToHex } from "../src/util/hex.ts";
import { until } from "./helpers/core.ts";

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

/**
 * Keeps the directory quiet about the devices it would remove (in one conversation, or in all), as a
 * broken or colluding one might.
 */
function quietHead(device: TestDevice, only?: string) {
  const head = device.base.groupHead;
  device.overrides.groupHead = async (ctx, req) => {
    const got = await head(ctx, req);
    if (only !== undefined && req.conversationID !== only) return got;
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

/** A group on the devserver, owned by the first user, and the context each member's records give. */
async function groupOf(owner: string, others: string[]) {
  const groupID = `tg${run}`;
  const server = fleet.server();
  /** A group route called by the owner; it must succeed. */
  const asOwner = async (path: string, body: unknown) => {
    const answer = await fetch(`${server.url}/group/${path}`, {
      method: "POST",
      headers: { token: await server.token(owner), operationID: "op", "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    expect(((await answer.json()) as { errCode: number }).errCode).toBe(0);
  };
  await asOwner("create_group", { groupInfo: { groupID, groupName: "g" }, memberUserIDs: others });
  const members = [owner, ...others];
  const contextFor = (userID: string): GroupContext => ({
    SelfIsOwner: userID === owner,
    MemberUserIDs: members,
    OwnerUserID: owner,
    JoinedAtMS: {},
    EncryptedMarker: true,
  });
  return {
    groupID,
    conversationID: `sg_${groupID}`,
    contextFor,
    /** Each device's records read the group as it stands. */
    readBy: (...devices: TestDevice[]) => {
      for (const device of devices) device.manager.hooks.resolveGroup = async () => contextFor(device.userID);
    },
    /** The owner removes a member at the IM level; the records of those who stay follow. */
    kick: async (userID: string) => {
      await asOwner("kick_group", { groupID, kickedUserIDs: [userID] });
      members.splice(members.indexOf(userID), 1);
    },
    /** The owner invites a user at the IM level. */
    invite: async (userID: string) => {
      await asOwner("invite_user_to_group", { groupID, invitedUserIDs: [userID] });
      members.push(userID);
    },
  };
}

/** A group of three users with one device each, owned by the first; every device's records read it. */
async function groupOfThree(names: [string, string, string]) {
  const [a, b, c] = users(...names);
  const devices = [await fleet.device(a), await fleet.device(b), await fleet.device(c)] as const;
  const group = await groupOf(a, [b, c]);
  group.readBy(...devices);
  return { users: [a, b, c] as const, devices, group };
}

/** Seals a group text from one device, or throws the sealing error. */
async function sealGroup(
  from: TestDevice,
  group: Awaited<ReturnType<typeof groupOf>>,
  id: string,
  words: string,
) {
  const sealed = await drive(
    clock,
    from.manager.EncryptForGroup(
      from.ctx,
      group.conversationID,
      group.contextFor(from.userID),
      id,
      101,
      bytes(words),
    ),
  );
  if (!sealed.ok) throw new Error(sealed.error.text);
  return testMessage({
    sendID: from.userID,
    clientMsgID: id,
    sessionType: 3,
    groupID: group.groupID,
    content: sealed.value.content,
    sendTime: clock.now(),
  });
}
const inGroup = (group: { groupID: string }, message: MsgData) =>
  testMessage({ ...message, sessionType: 3, groupID: group.groupID, sendTime: clock.now() });
const securityLines = (device: TestDevice) =>
  device.hostLines.filter((line) => line.startsWith("e2ee SECURITY"));

/**
 * A group of A (owner), B and C whose key group the server forks for B: C stages a change of its own
 * from step 1 and keeps it; C is removed at the IM level and A commits C's removal (the real step 2);
 * B's directory serves C's change as the record from step 1 instead (B's fork of step 2, with C in it).
 */
async function forkedGroup() {
  const {
    users: [a, b, c],
    devices: [A1, B1, C1],
    group,
  } = await groupOfThree(["fa", "fb", "fc"]);
  const { conversationID } = group;
  const m0 = await sealGroup(A1, group, "m0", "hello all");
  for (const device of [B1, C1])
    expect(await receive(device, conversationID, [{ ...m0 }])).toEqual(["hello all"]);
  const key = keyFor(conversationID, 1);
  const forked = must(await C1.manager.engine.StageChange(key.groupID, [], []));
  expect(must(await C1.manager.engine.MergeStaged(key.groupID))).toBe(2);
  await group.kick(c);
  await clock.advance(3_000);
  const m1 = await sealGroup(A1, group, "m1", "after c left");
  expect(await A1.manager.keyGroups.epoch(key.groupID)).toBe(2);
  const { forkRecord, honest } = forkFor(B1, C1, forked);
  return { a, b, c, A1, B1, C1, group, key, m1, honest, forkRecord };
}

/**
 * From now on B is served C's unsubmitted change as the record from step 1 of generation 1 (B's fork
 * of step 2); `honest` turns the server honest again.
 */
function forkFor(B1: TestDevice, C1: TestDevice, forked: Staged) {
  const forkRecord: E2EEGroupChangeView = {
    generation: 1,
    fromStep: 1,
    kind: "change",
    commit: forked.Commit,
    commitHash: commitHash(forked.Commit),
    welcome: new Uint8Array(),
    submitter: { userID: C1.userID, deviceID: C1.deviceID },
    added: [],
    removed: [],
  };
  const changes = B1.base.groupChanges;
  B1.overrides.groupChanges = async (ctx, req) =>
    req.generation === 1 && req.fromStep <= 1
      ? { ok: true, value: { changes: [forkRecord], tooOld: false } }
      : changes(ctx, req);
  return { forkRecord, honest: () => delete B1.overrides.groupChanges };
}

describe("a server that lies about who is in a conversation", () => {
  it("a removed member speaks on the fork the server served one member: refused as not a participant", async () => {
    const { c, A1, B1, C1, group, key, m1, forkRecord } = await forkedGroup();
    const posted = inGroup(
      group,
      arrived(c, "x1", await sealRaw(C1.manager.engine, key, "posted after removal")),
    );
    const shown = await receive(B1, group.conversationID, [{ ...m1 }, { ...posted }]);
    // A's copy is the directory's: the post names A's step under another key, and A keeps its copy.
    await receive(A1, group.conversationID, [{ ...posted }]);
    expect({
      onTheFork: await B1.manager.keyGroups.epoch(key.groupID),
      posted: shown[1],
      security: securityLines(B1).some(
        (line) => line.includes("not a participant") && line.includes(C1.deviceID),
      ),
      suspect: B1.manager.keyGroups.suspectStep(group.conversationID),
      aKeeps: await A1.manager.keyGroups.heldAt(group.conversationID, 1, 2),
    }).toEqual({ onTheFork: 2, posted: UNAVAILABLE, security: true, suspect: 2, aKeeps: true });
    // What moved B's copy to the fork's step outlives a restart, so the copy can still be judged then.
    const { deps, stores } = B1.manager;
    const restarted = new KeyGroups({
      ...B1.manager.keyGroups.deps,
      store: new KeyGroupStore(new RecordStore(deps.files, stores.groups.path)),
    });
    expect(restarted.movedBy(group.conversationID, 1, 2)).toBe(forkRecord.commitHash);
  });

  it("the member left on a fork heals once the server is honest again: it enters again from the head, asks for what it missed, and sends and reads", async () => {
    const { A1, B1, group, key, m1, honest } = await forkedGroup();
    const { conversationID } = group;
    expect(await receive(B1, conversationID, [{ ...m1 }])).not.toEqual(["after c left"]);
    honest();
    await clock.advance(3_000);
    const m2 = await sealGroup(A1, group, "m2", "on the real step 2");
    expect(await receive(B1, conversationID, [{ ...m2 }])).not.toEqual(["on the real step 2"]);
    await drive(clock, B1.manager.syncConversation(B1.ctx, conversationID));
    const asked = B1.sent
      .filter((request) => request.path === "/e2ee/resend/request")
      .flatMap((request) =>
        (request.body.items as Array<{ clientMsgID: string }>).map((item) => item.clientMsgID),
      );
    await clock.advance(3_000);
    const m3 = await sealGroup(A1, group, "m3", "after the heal");
    const fromB = await sealGroup(B1, group, "b1", "b is back");
    expect({
      asked: asked.includes("m2"),
      read: await receive(B1, conversationID, [{ ...m3 }]),
      heard: await receive(A1, conversationID, [{ ...fromB }]),
      step:
        (await B1.manager.keyGroups.epoch(key.groupID)) === (await A1.manager.keyGroups.epoch(key.groupID)),
    }).toEqual({ asked: true, read: ["after the heal"], heard: ["b is back"], step: true });
    expect(B1.logs.some((line) => line.msg.includes("not the directory's"))).toBe(true);
  });

  it("a device of a user outside the group, let into the key group by the server, is flagged and not heard; nothing is sealed to it", async () => {
    const [a, b, x] = users("oa", "ob", "ox");
    const A1 = await fleet.device(a);
    const B1 = await fleet.device(b);
    const X1 = await fleet.device(x);
    const group = await groupOf(a, [b]);
    group.readBy(A1, B1);
    const { conversationID } = group;
    const m0 = await sealGroup(A1, group, "m0", "members only");
    expect(await receive(B1, conversationID, [{ ...m0 }])).toEqual(["members only"]);
    // The server lets X's device join the key group by itself.
    await fleet.server().control("e2ee/group/admit", { conversationID, userID: x });
    const xref = { conversationID, deviceID: X1.deviceID, groupID: group.groupID };
    const head = must(await X1.base.groupHead(X1.ctx, xref));
    const kg = X1.manager.keyGroups;
    expect(
      must(
        await drive(
          clock,
          kg.locked(conversationID, () => join(kg, X1.ctx, xref, head)),
        ),
      ),
    ).toBe(true);
    const key = keyFor(conversationID, 1);
    const spoken = inGroup(group, arrived(x, "x1", await sealRaw(X1.manager.engine, key, "I am one of you")));
    const shown = await Promise.all(
      [A1, B1].map((device) => receive(device, conversationID, [{ ...spoken }])),
    );
    await clock.advance(3_000);
    const sent = await drive(
      clock,
      A1.manager.EncryptForGroup(A1.ctx, conversationID, group.contextFor(a), "m1", 101, bytes("secret")),
    );
    expect({
      shown,
      flagged: [A1, B1].map((device) =>
        securityLines(device).some(
          (line) => line.includes("who is not in the conversation") && line.includes(`${x}/${X1.deviceID}`),
        ),
      ),
      suspect: [A1, B1].map((device) => device.manager.keyGroups.suspectStep(conversationID) > 0),
      sent: sent.ok ? "sealed" : sent.error.text,
    }).toEqual({
      shown: [[UNAVAILABLE], [UNAVAILABLE]],
      flagged: [true, true],
      suspect: [true, true],
      sent: OUTSIDER_TEXT,
    });
  });
});

describe("a fork heals", () => {
  it("a forked member whose records learn of a removal seals nothing to the removed member, also after the server turned honest, until its copy healed", async () => {
    const { a, b, c, A1, B1, C1, group, m1, honest } = await forkedGroup();
    const { conversationID } = group;
    // B's records still count C in when it first sends on the fork.
    const lagging = { ...group.contextFor(b), MemberUserIDs: [a, b, c] };
    B1.manager.hooks.resolveGroup = async () => lagging;
    await receive(B1, conversationID, [{ ...m1 }]);
    const send = (id: string, context: GroupContext) =>
      drive(
        clock,
        B1.manager.EncryptForGroup(B1.ctx, conversationID, context, id, 101, bytes(`words ${id}`)),
      );
    const first = await send("b1", lagging);
    B1.manager.hooks.resolveGroup = async () => group.contextFor(b);
    const second = await send("b2", group.contextFor(b));
    honest();
    await clock.advance(3_000);
    const third = await send("b3", group.contextFor(b));
    const sealed = (sent: typeof first) => (sent.ok ? sent.value.content : new Uint8Array());
    expect({
      first: await opensOn(C1, conversationID, sealed(first)),
      second: second.ok ? "sealed" : second.error.text,
      third: third.ok,
      thirdOnC: await opensOn(C1, conversationID, sealed(third)),
      thirdOnA: await receive(A1, conversationID, [inGroup(group, arrived(b, "b3", sealed(third)))]),
    }).toEqual({ first: true, second: OUTSIDER_TEXT, third: true, thirdOnC: false, thirdOnA: ["words b3"] });
  });

  it("nothing is lost: after the server turned honest, one sync on each side opens what each honest member sent while the other could not read it, with no retry", async () => {
    const { a, b, c, A1, B1, group, m1, honest } = await forkedGroup();
    const { conversationID } = group;
    const [A, B] = [withRows(A1), withRows(B1)];
    const context = (userID: string, members = [a, b]): GroupContext => ({
      ...group.contextFor(userID),
      MemberUserIDs: members,
      JoinedAtMS: { [a]: 0, [b]: 0, [c]: 0 },
    });
    A.manager.hooks.resolveGroup = async () => context(a);
    B.manager.hooks.resolveGroup = async () => context(b, [a, b, c]);
    A.rows.set("m1", textRow(a, "after c left", m1.sendTime));
    await receiveRows(clock, B, conversationID, [{ ...m1 }]);
    // B's records still lag: it writes on the fork, and A cannot read it.
    const b1 = await sealGroup(
      B,
      { ...group, contextFor: () => context(b, [a, b, c]) },
      "b1",
      "b on the fork",
    );
    B.rows.set("b1", textRow(b, "b on the fork", b1.sendTime));
    await receiveRows(clock, A, conversationID, [{ ...b1 }]);
    const locked = [A.rows.get("b1")?.content, B.rows.get("m1")?.content];
    expect(locked).toEqual([text(lockedContent("resend")), text(lockedContent("resend"))]);
    /** Each side syncs, serves what it was asked, and hands what it sent to the other. */
    let carried = 0;
    const round = async () => {
      for (const device of [A, B])
        await drive(clock, device.manager.syncConversation(device.ctx, conversationID));
      for (const [from, to] of [
        [A, B],
        [B, A],
      ] as const) {
        await drive(clock, serveResends(from.manager, from.ctx));
        for (const { content } of from.outbox.splice(0))
          await receiveRows(clock, to, conversationID, [
            inGroup(group, arrived(from.userID, `carrier${++carried}`, content)),
          ]);
      }
    };
    // While the server lies, what each serves the other does not open, and is asked for again.
    await round();
    expect([A.rows.get("b1")?.content, B.rows.get("m1")?.content]).toEqual(locked);
    honest();
    await clock.advance(3_000);
    await round();
    expect([A.rows.get("b1")?.content, B.rows.get("m1")?.content]).toEqual(["b on the fork", "after c left"]);
  });

  it("a member leaving its fork asks again, at the sync that enters the head, for what it asked from the fork", async () => {
    const { a, b, c, B1, group, m1, honest } = await forkedGroup();
    const { conversationID } = group;
    const B = withRows(B1);
    B.manager.hooks.resolveGroup = async () => ({
      ...group.contextFor(b),
      MemberUserIDs: [a, b, c],
      JoinedAtMS: { [a]: 0, [b]: 0, [c]: 0 },
    });
    await receiveRows(clock, B, conversationID, [{ ...m1 }]);
    expect(B.rows.get("m1")?.content).toBe(text(lockedContent("resend")));
    await drive(clock, B.manager.syncConversation(B.ctx, conversationID));
    expect(B.manager.resends.get(conversationID, "m1")?.k).toBe(clock.now());
    // Nothing came back while the server lied; once it is honest, B's next sync leaves the fork.
    honest();
    await clock.advance(3_000);
    await drive(clock, B.manager.syncConversation(B.ctx, conversationID));
    expect(B.manager.resends.get(conversationID, "m1")?.k).toBe(clock.now());
  });

  it.each([
    ["120 s later with nothing else happening, and after that ask ran, 120 s after the next one", "wait"],
    ["at once, when its author writes at this device's key after leaving the fork", "author"],
  ] as const)(
    "a redelivery that does not open where this device stands is asked for again %s",
    async (_name, how) => {
      const { a, b, c, A1, B1, group, honest } = await forkedGroup();
      const { conversationID } = group;
      const [A, B] = [withRows(A1), withRows(B1)];
      const context = (userID: string, members: string[]) => ({
        ...group.contextFor(userID),
        MemberUserIDs: members,
        JoinedAtMS: { [a]: 0, [b]: 0, [c]: 0 },
      });
      A.manager.hooks.resolveGroup = async () => context(a, [a, b]);
      B.manager.hooks.resolveGroup = async () => context(b, [a, b, c]);
      const onB = { ...group, contextFor: () => context(b, [a, b, c]) };
      const b1 = await sealGroup(B, onB, "b1", "b on the fork");
      B.rows.set("b1", textRow(b, "b on the fork", b1.sendTime));
      // A runs its service; the times it files requests at are noted.
      const filed: number[] = [];
      A1.overrides.resendRequest = async (ctx, request) => {
        filed.push(clock.now());
        return A1.base.resendRequest(ctx, request);
      };
      const stop = await runService(A);
      await receiveRows(clock, A, conversationID, [{ ...b1 }]);
      await until(() => expect(filed).toHaveLength(1));
      // B answers under the key of its fork, at the step A stands at: A cannot open it.
      const answer = async (carrier: string) => {
        await drive(clock, serveResends(B.manager, B.ctx));
        const [sent] = B.outbox.splice(0);
        await receiveRows(clock, A, conversationID, [inGroup(group, arrived(b, carrier, sent!.content))]);
      };
      const unopenedAt = clock.now();
      await answer("carrier1");
      expect(A.rows.get("b1")?.content).toBe(text(lockedContent("resend")));
      if (how === "wait") {
        // When A's sync is asked for again, each time: 120 s after the answer that did not open.
        const kicks: number[] = [];
        const kick = A.manager.kick.bind(A.manager);
        A.manager.kick = (id) => {
          kicks.push(clock.now());
          kick(id);
        };
        const waited: number[] = [];
        for (const count of [2, 3]) {
          if (count === 3) await answer("carrier2");
          const answeredAt = clock.now();
          kicks.length = 0;
          await clock.advance(130_000);
          await until(() => expect(filed).toHaveLength(count));
          waited.push(kicks[0]! - answeredAt);
        }
        expect(waited).toEqual([120_000, 120_000]);
      } else {
        honest();
        await drive(clock, B.manager.syncConversation(B.ctx, conversationID));
        const b2 = await sealGroup(B, onB, "b2", "b back on the head");
        await receiveRows(clock, A, conversationID, [{ ...b2 }]);
        expect(A.rows.get("b2")?.content).toBe("b back on the head");
        await until(() => expect(filed).toHaveLength(2));
        expect(filed[1]! - unopenedAt).toBeLessThan(RESEND_RETRY_MS);
      }
      await stop();
    },
  );
});

describe("serving and asking again around a fork, each rule pinned", () => {
  it.each([
    ["its records ahead of a directory that keeps the removed member in (no fork)", "ahead"],
    ["on a fork the server served it", "fork"],
  ] as const)(
    "a member that refused to serve, its copy holding a removed member, %s, serves at the sync that brings its copy back on the directory's head, before any later look",
    async (_name, how) => {
      let setup: Pick<Awaited<ReturnType<typeof forkedGroup>>, "a" | "b" | "c" | "A1" | "B1" | "group">;
      let turn: () => Promise<unknown>;
      if (how === "fork") {
        const forked = await forkedGroup();
        setup = forked;
        turn = async () => forked.honest();
      } else {
        const {
          users: [a, b, c],
          devices: [A1, B1, C1],
          group,
        } = await groupOfThree(["qa", "qb", "qc"]);
        const m0 = await sealGroup(A1, group, "m0", "hello all");
        for (const device of [B1, C1]) await receive(device, group.conversationID, [{ ...m0 }]);
        // C leaves; B's records know it, but its directory keeps quiet about C's devices.
        await group.kick(c);
        quietHead(B1, group.conversationID);
        setup = { a, b, c, A1, B1, group };
        turn = async () => {
          await clock.advance(3_000);
          return sealGroup(A1, group, "m1", "after c left");
        };
      }
      const { a, b, c, A1, B1, group } = setup;
      const { conversationID } = group;
      const B = withRows(B1);
      B.manager.hooks.resolveGroup = async () => ({
        ...group.contextFor(b),
        JoinedAtMS: { [a]: 0, [b]: 0, [c]: 0 },
      });
      B.rows.set("bm", textRow(b, "from b", clock.now()));
      expect((await askAgain(A1, conversationID, b, "bm", group.groupID)).ok).toBe(true);
      const stop = await runService(B);
      expect({
        refused: B.logs.some((line) => line.msg === "e2ee cannot serve resends here yet"),
        sent: B.outbox.length,
      }).toEqual({ refused: true, sent: 0 });
      // The directory's head leaves C out: A commits C's removal, or the server turns honest.
      await turn();
      const syncedAt = clock.now();
      // As the directory's notice of the change would.
      B.manager.kick(conversationID);
      await drive(
        clock,
        until(() => expect(B.outbox).toHaveLength(1)),
      );
      expect(clock.now() - syncedAt).toBeLessThan(5_000);
      await stop();
    },
  );

  it("a copy that cannot follow the log, dropped while a sync reaches the head, asks again at that sync for what it could not open and serves what it was asked", async () => {
    const [a, b] = users("da", "db");
    const conversationID = direct(a, b);
    const [A, B] = [withRows(await fleet.device(a)), withRows(await fleet.device(b))];
    const m0 = await sealText(clock, A, b, conversationID, "m0", "hello");
    await receiveRows(clock, B, conversationID, [arrived(a, "m0", m0.content)]);
    // B asked A for x a moment ago; it is not due again for minutes.
    B.manager.resends.want(conversationID, "x", a, clock.now());
    B.manager.resends.asked(conversationID, ["x"], clock.now());
    const filed: number[] = [];
    B.overrides.resendRequest = async () => {
      filed.push(clock.now());
      return { ok: true, value: undefined };
    };
    const stop = await runService(B);
    await until(() => expect(B.manager.kicked.size).toBe(0));
    // A asks B for bm; then A's new device comes in, and the log no longer reaches back to B's step.
    B.rows.set("bm", textRow(b, "from b", clock.now()));
    expect((await askAgain(A, conversationID, b, "bm")).ok).toBe(true);
    await fleet.device(a);
    await clock.advance(3_000);
    await sealText(clock, A, b, conversationID, "m1", "a new device is in");
    await fleet.server().control("e2ee/group/trim", { conversationID, generation: 1, below: 2 });
    const droppedAt = clock.now();
    // As the directory's notice of the change would.
    B.manager.kick(conversationID);
    await drive(
      clock,
      until(() => expect({ filed: filed.length, sent: B.outbox.length }).toEqual({ filed: 1, sent: 1 })),
    );
    expect({
      dropped: B.logs.some((line) => line.msg === "e2ee copy cannot follow the change log; joining afresh"),
      waited: clock.now() - droppedAt < 5_000,
    }).toEqual({ dropped: true, waited: true });
    await stop();
  });
});

describe("fork rules, each pinned", () => {
  it("a fork seen while the log could not be read is kept for the next look, and the next sync leaves it; a device's own accepted change is kept as what moved its copy", async () => {
    const {
      devices: [A1, B1, C1],
      group,
    } = await groupOfThree(["ka", "kb", "kc"]);
    const { conversationID } = group;
    const m0 = await sealGroup(A1, group, "m0", "hello all");
    for (const device of [B1, C1]) await receive(device, conversationID, [{ ...m0 }]);
    const key = keyFor(conversationID, 1);
    // C merges a change of its own that it never submits; A commits a key refresh as step 2.
    const forked = must(await C1.manager.engine.StageChange(key.groupID, [], []));
    must(await C1.manager.engine.MergeStaged(key.groupID));
    const refresh = must(await A1.manager.engine.StageChange(key.groupID, [], []));
    const kg = A1.manager.keyGroups;
    must(
      await kg.locked(conversationID, () =>
        kg.submit(A1.ctx, refOf(A1, conversationID), "change", key, 1, refresh, { added: [], removed: [] }),
      ),
    );
    const restarted = new KeyGroups({
      ...kg.deps,
      store: new KeyGroupStore(new RecordStore(A1.manager.deps.files, A1.manager.stores.groups.path)),
    });
    // B is served C's change as step 2: a fork with the same devices as the directory's copy.
    forkFor(B1, C1, forked);
    await drive(clock, B1.manager.syncConversation(B1.ctx, conversationID));
    expect(await B1.manager.keyGroups.epoch(key.groupID)).toBe(2);
    // A's step-2 message names B's step under another key while the log cannot be read.
    B1.overrides.groupChanges = async () => ({ ok: false, error: ImError.plain("network error") });
    await clock.advance(3_000);
    const m1 = await sealGroup(A1, group, "m1", "on the real step 2");
    expect(await receive(B1, conversationID, [{ ...m1 }])).not.toEqual(["on the real step 2"]);
    delete B1.overrides.groupChanges;
    await drive(clock, B1.manager.syncConversation(B1.ctx, conversationID));
    await clock.advance(3_000);
    const m2 = await sealGroup(A1, group, "m2", "after the heal");
    expect({
      ownKept: restarted.movedBy(conversationID, 1, 2),
      left: B1.logs.some((line) => line.msg.includes("not the directory's")),
      read: await receive(B1, conversationID, [{ ...m2 }]),
    }).toEqual({ ownKept: commitHash(refresh.Commit), left: true, read: ["after the heal"] });
  });
});

describe("a group whose record lost its marker", () => {
  it.each([
    ["a new device of a member, switch on: it enters as a late device does and seals", true, "", "sealed"],
    ["a new device of a member, switch off: it refuses", false, "", ENCRYPTION_FAILED_TEXT],
    [
      "the directory cannot be asked: it fails",
      true,
      "unreachable",
      `${ENCRYPTION_FAILED_TEXT}: network error`,
    ],
    [
      "a dead key group counts as existing: the next generation is founded and sealed at",
      true,
      "dead",
      "sealed",
    ],
  ] as const)(
    "never sends in clear where a key group exists; %s",
    async (_name, encrypt, directory, want) => {
      const [a, b] = users("ma", "mb");
      const A1 = await fleet.device(a);
      await fleet.device(b);
      const group = await groupOf(a, [b]);
      group.readBy(A1);
      await sealGroup(A1, group, "m0", "founds the key group");
      const B2 = await fleet.device(b, { encrypt });
      const stripped = { ...group.contextFor(b), EncryptedMarker: false };
      B2.manager.hooks.resolveGroup = async () => stripped;
      if (directory === "unreachable")
        B2.overrides.groupHead = async () => ({ ok: false, error: ImError.plain("network error") });
      if (directory === "dead")
        await fleet.server().control("e2ee/group/kill", { conversationID: group.conversationID });
      const sent = await drive(
        clock,
        B2.manager.EncryptForGroup(B2.ctx, group.conversationID, stripped, "b1", 101, bytes("not in clear")),
      );
      expect(sent.ok ? (sent.value.encrypted ? "sealed" : "clear") : sent.error.text).toBe(want);
      if (sent.ok)
        expect(
          await receive(A1, group.conversationID, [inGroup(group, arrived(b, "b1", sent.value.content))]),
        ).toEqual(["not in clear"]);
    },
  );

  it("a group without a key group is asked about once for its records as they stand", async () => {
    const [a, b] = users("na", "nb");
    const B1 = await fleet.device(b);
    const group = await groupOf(a, [b]);
    const plain = { ...group.contextFor(b), EncryptedMarker: false };
    const clearSends = [];
    for (const id of ["p1", "p2"]) {
      const sent = await drive(
        clock,
        B1.manager.EncryptForGroup(B1.ctx, group.conversationID, plain, id, 101, bytes("plain")),
      );
      clearSends.push(sent.ok && !sent.value.encrypted);
    }
    const asked = () => B1.sent.filter((request) => request.path === "/e2ee/group/head").length;
    const once = asked();
    await B1.manager.HandleNotice(
      B1.ctx,
      "e2ee.group",
      JSON.stringify({ conversationID: group.conversationID, generation: 1, step: 1 }),
    );
    await drive(
      clock,
      B1.manager.EncryptForGroup(B1.ctx, group.conversationID, plain, "p3", 101, bytes("plain")),
    );
    expect({ clearSends, once, afterNotice: asked() }).toEqual({
      clearSends: [true, true],
      once: 1,
      afterNotice: 2,
    });
  });
});

describe("a member added visibly", () => {
  it("is no outsider: a device whose records lag reads the group again, and neither flags nor refuses him", async () => {
    const [a, b, d] = users("va", "vb", "vd");
    const [A1, B1, D1] = [await fleet.device(a), await fleet.device(b), await fleet.device(d)];
    const group = await groupOf(a, [b]);
    group.readBy(A1, D1);
    // B's records still lack D until they are brought to the server's.
    const lagging = { ...group.contextFor(b), MemberUserIDs: [a, b] };
    B1.manager.hooks.resolveGroup = async (_ctx, _id, fresh) => (fresh ? group.contextFor(b) : lagging);
    const m0 = await sealGroup(A1, group, "m0", "before d");
    expect(await receive(B1, group.conversationID, [{ ...m0 }])).toEqual(["before d"]);
    await group.invite(d);
    await clock.advance(3_000);
    const m1 = await sealGroup(A1, group, "m1", "d is in");
    expect(await receive(D1, group.conversationID, [{ ...m1 }])).toEqual(["d is in"]);
    const fromD = await sealGroup(D1, group, "d1", "hello from d");
    expect({
      shown: await receive(B1, group.conversationID, [{ ...m1 }, { ...fromD }]),
      security: securityLines(B1),
      suspect: B1.manager.keyGroups.suspectStep(group.conversationID),
    }).toEqual({ shown: ["d is in", "hello from d"], security: [], suspect: 0 });
  });
});

/** A direct chat of A and two devices of B, founded by A's first message. */
async function directToTwo(names: [string, string], words: string) {
  const [a, b] = users(...names);
  const conversationID = direct(a, b);
  const [A1, B1, B2] = [await fleet.device(a), await fleet.device(b), await fleet.device(b)];
  const found = await sealText(clock, A1, b, conversationID, "m0", words);
  return { a, b, conversationID, A1, B1, B2, found };
}

/** Whether a device's engine opens what a sealed send carries. */
async function opensOn(device: TestDevice, conversationID: string, content: Uint8Array) {
  const env = decodeEnvelope(content);
  if (!env) return false;
  return (await openKeyGroupPayload(device.manager.engine, conversationID, env)).ok;
}

/** What a directory may keep of a conversation's key group as a device sees it now, to serve it later. */
interface KeptKeyGroup {
  head: E2EEGroupHeadResp;
  info: { exists: boolean; generation: number; step: number; groupInfo: Uint8Array };
  log: { changes: E2EEGroupChangeView[]; tooOld: boolean };
}

async function pastOf(device: TestDevice, conversationID: string): Promise<KeptKeyGroup> {
  const ref = refOf(device, conversationID);
  return {
    head: must(await device.base.groupHead(device.ctx, ref)),
    info: must(await device.base.groupInfo(device.ctx, ref)),
    log: must(await device.base.groupChanges(device.ctx, { ...ref, generation: 1, fromStep: 0 })),
  };
}

/** From now on the device is served that key group, and whatever it submits is taken; answers the commits. */
function serveLies(device: TestDevice, kept: KeptKeyGroup): Uint8Array[] {
  const commits: Uint8Array[] = [];
  device.overrides.groupHead = async () => ({ ok: true, value: kept.head });
  device.overrides.groupInfo = async () => ({ ok: true, value: kept.info });
  device.overrides.groupChanges = async (_ctx, req) => ({
    ok: true,
    value: { ...kept.log, changes: kept.log.changes.filter((record) => record.fromStep >= req.fromStep) },
  });
  device.overrides.groupChange = async (_ctx, req) => {
    commits.push(req.commit);
    const value = { accepted: true, generation: req.generation, step: req.fromStep + 1, head: undefined };
    return { ok: true, value };
  };
  return commits;
}

/**
 * A direct chat of A and two devices of B, each reading A's first message; the key group as it stands
 * is kept as the past, then B2 is revoked and A's next message commits its removal (step 1 to 2).
 */
async function revokedSincePast(names: [string, string]) {
  const chat = await directToTwo(names, "hello");
  const { a, b, conversationID, A1, B1, B2, found } = chat;
  for (const device of [B1, B2])
    expect(await receive(device, conversationID, [arrived(a, "m0", found.content)])).toEqual(["hello"]);
  // The past the server keeps: the head, log and group info before the revocation.
  const past = await pastOf(A1, conversationID);
  await fleet.server().control("e2ee/revoked", { userID: b, deviceIDs: [B2.deviceID] });
  await clock.advance(3_000);
  const m1 = await sealText(clock, A1, b, conversationID, "m1", "after the revocation");
  return { ...chat, past, m1, key: keyFor(conversationID, 1) };
}

describe("a server that serves an older state", () => {
  it("a member served the key group as it stood before a revocation keeps its copy: reported, nothing sealed the revoked device opens, its post refused", async () => {
    const { b, conversationID, A1, B2, past, key } = await revokedSincePast(["pa", "pb"]);
    expect(await A1.manager.keyGroups.epoch(key.groupID)).toBe(2);

    // From now on A1 is served that past, and whatever it submits is taken.
    const commits = serveLies(A1, past);
    const sends = [];
    for (const id of ["r1", "r2", "r3"]) {
      await clock.advance(3_000);
      sends.push(await sealText(clock, A1, b, conversationID, id, `sent on ${id}`));
    }
    // The revoked device follows whatever the server let A1 commit.
    for (const commit of commits) await B2.manager.engine.Process(commit);
    const opened = await Promise.all(sends.map((sent) => opensOn(B2, conversationID, sent.content)));
    const post = await sealRaw(B2.manager.engine, key, "from the revoked device");
    expect({
      step: await A1.manager.keyGroups.epoch(key.groupID),
      held: A1.manager.keyGroups.store.get(conversationID).g,
      opened,
      post: await receive(A1, conversationID, [arrived(b, "x1", post)]),
      reported: securityLines(A1).some((line) => line.includes("older than")),
    }).toEqual({ step: 2, held: 1, opened: [false, false, false], post: [UNAVAILABLE], reported: true });
  });
});

/** From now on the device is served heads that do not list it, so its next look at the head joins. */
function unlisted(device: TestDevice) {
  device.overrides.groupHead = async (ctx, ref) => {
    const head = must(await device.base.groupHead(ctx, ref));
    const members = head.members.filter((member) => member.deviceID !== device.deviceID);
    return { ok: true, value: { ...head, members } };
  };
}

describe("a join the directory refuses", () => {
  it("keeps the copy it would have replaced: the device reads and sends at its step, and catches up at the next look", async () => {
    const {
      users: [, , c],
      devices: [A1, B1, C1],
      group,
    } = await groupOfThree(["ja", "jb", "jc"]);
    const { conversationID } = group;
    const m0 = await sealGroup(A1, group, "m0", "hello all");
    for (const device of [B1, C1])
      expect(await receive(device, conversationID, [{ ...m0 }])).toEqual(["hello all"]);
    // B is served a head that does not list its device, and the join it makes from there is refused.
    unlisted(B1);
    const joins: string[] = [];
    B1.overrides.groupChange = async (ctx, req) => {
      if (req.kind !== "join") return B1.base.groupChange(ctx, req);
      joins.push(req.kind);
      const head = must(await B1.base.groupHead(ctx, refOf(B1, conversationID)));
      return { ok: true, value: { accepted: false, generation: 1, step: head.step + 1, head } };
    };
    await drive(clock, B1.manager.syncConversation(B1.ctx, conversationID));
    const key = keyFor(conversationID, 1);
    const m1 = await sealGroup(A1, group, "m1", "still at step 1");
    // The directory cannot be reached: B seals at the key it kept.
    B1.overrides.groupHead = async () => ({ ok: false, error: ImError.plain("network error") });
    const b1 = await sealGroup(B1, group, "b1", "from the kept copy");
    const kept = {
      joins: joins.length > 0,
      step: await B1.manager.keyGroups.epoch(key.groupID),
      read: await receive(B1, conversationID, [{ ...m1 }]),
      sent: await receive(A1, conversationID, [{ ...b1 }]),
    };
    // Honest again, with C removed at step 2: B's next look follows the log and seals C out.
    delete B1.overrides.groupHead;
    delete B1.overrides.groupChange;
    await group.kick(c);
    await clock.advance(3_000);
    await sealGroup(A1, group, "m2", "after c left");
    await clock.advance(3_000);
    const b2 = await sealGroup(B1, group, "b2", "caught up");
    expect({
      ...kept,
      caughtUp: await B1.manager.keyGroups.epoch(key.groupID),
      opens: await receive(A1, conversationID, [{ ...b2 }]),
      removedOpens: await opensOn(C1, conversationID, b2.content),
    }).toEqual({
      joins: true,
      step: 1,
      read: ["still at step 1"],
      sent: ["from the kept copy"],
      caughtUp: 2,
      opens: ["caught up"],
      removedOpens: false,
    });
  });
});

describe("a replayed past, however it is met", () => {
  /** A directory that answers it keeps no key group for the conversation at all. */
  const none = (kept: KeptKeyGroup): KeptKeyGroup => ({
    head: { ...kept.head, exists: false, generation: 0, step: 0, members: [], add: kept.head.members },
    info: { exists: false, generation: 0, step: 0, groupInfo: new Uint8Array() },
    log: { changes: [], tooOld: false },
  });
  it.each([
    ["the key group from before a revocation, followed on a sync", "before", "sync"],
    ["no key group at all where one is held, on a send: no room to found generation 1 again", "none", "send"],
  ] as const)(
    "%s: the copy stays, nothing is submitted, and it is logged as SECURITY",
    async (_name, served, act) => {
      const { a, b, conversationID, A1, B1, past, m1, key } = await revokedSincePast(["ya", "yb"]);
      expect(await receive(B1, conversationID, [arrived(a, "m1", m1.content)])).toEqual([
        "after the revocation",
      ]);
      const kg = A1.manager.keyGroups;
      const fingerprint = async () => bytesToHex(must(await A1.manager.engine.Fingerprint(key.groupID)));
      const held = await fingerprint();

      const commits = serveLies(A1, served === "before" ? past : none(past));
      await clock.advance(3_000);
      let opened: string[] = [];
      if (act === "sync") await drive(clock, A1.manager.syncConversation(A1.ctx, conversationID));
      else {
        const sent = await sealText(clock, A1, b, conversationID, "m2", "at the key held");
        opened = await receive(B1, conversationID, [arrived(a, "m2", sent.content)]);
      }
      expect({
        submitted: commits.length,
        held: kg.store.get(conversationID).g,
        step: await kg.epoch(key.groupID),
        fingerprint: await fingerprint(),
        opened,
        logged: A1.logs.some(
          (line) =>
            line.level === "error" && line.msg.startsWith("e2ee SECURITY: the directory served an older"),
        ),
        hostLine: securityLines(A1).some((line) => line.includes("older than")),
      }).toEqual({
        submitted: 0,
        held: 1,
        step: 2,
        fingerprint: held,
        opened: act === "send" ? ["at the key held"] : [],
        logged: true,
        hostLine: true,
      });
    },
  );
});

describe("a revoked device's list is read again", () => {
  it.each([
    ["a head listing it to remove, read on a sync of another conversation", "head"],
    ["a change removing it, replayed from another conversation's log", "change"],
  ] as const)("once told by %s: its post on a copy the server kept it in is refused", async (_name, told) => {
    const { a, b, conversationID, A1, B1, B2, found } = await directToTwo(["la", "lb"], "hello");
    expect(await receive(B2, conversationID, [arrived(a, "m0", found.content)])).toEqual(["hello"]);
    const group = await groupOf(a, [b]);
    group.readBy(A1, B1, B2);
    const g0 = await sealGroup(A1, group, "g0", "group hello");
    expect(await receive(B1, group.conversationID, [{ ...g0 }])).toEqual(["group hello"]);
    // B2's word is heard as b's while B2 is registered: its device list is known.
    const before = await sealText(clock, B2, a, conversationID, "b0", "b2 before");
    expect(await receive(A1, conversationID, [arrived(b, "b0", before.content)])).toEqual(["b2 before"]);
    await fleet.server().control("e2ee/revoked", { userID: b, deviceIDs: [B2.deviceID] });
    // The server keeps B2 in the direct chat's key group for A1.
    quietHead(A1, conversationID);
    await clock.advance(3_000);
    if (told === "head") await drive(clock, A1.manager.syncConversation(A1.ctx, group.conversationID));
    else {
      // B1 commits the removal; A1 follows the log and never reads a head that lists B2.
      const g1 = await sealGroup(B1, group, "g1", "b2 is out");
      expect(await receive(A1, group.conversationID, [{ ...g1 }])).toEqual(["b2 is out"]);
    }
    const post = await sealRaw(B2.manager.engine, keyFor(conversationID, 1), "b2 after its revocation");
    expect({
      shown: await receive(A1, conversationID, [arrived(b, "x1", post)]),
      reported: securityLines(A1).some(
        (line) => line.includes("not a registered device") && line.includes(B2.deviceID),
      ),
    }).toEqual({ shown: [UNAVAILABLE], reported: true });
  });
});

describe("a Welcome into an older generation", () => {
  it.each([
    ["while it holds the newer one", false],
    ["after it dropped its copy of the newer one, as a copy that cannot follow the log is", true],
  ])("is not entered %s", async (_name, dropped) => {
    const [a, b] = users("wa", "wb");
    const conversationID = direct(a, b);
    const A1 = await fleet.device(a);
    const B1 = await fleet.device(b);
    // Generation 1 is founded with B1 in it and ended; B1 enters generation 2 only.
    await sealText(clock, A1, b, conversationID, "m0", "generation 1");
    await fleet.server().control("e2ee/group/kill", { conversationID });
    await clock.advance(3_000);
    const second = await sealText(clock, A1, b, conversationID, "m1", "generation 2");
    expect(await receive(B1, conversationID, [arrived(a, "m1", second.content)])).toEqual(["generation 2"]);
    const kg = B1.manager.keyGroups;
    if (dropped) kg.store.leave(conversationID, 2);
    // Generation 1's Welcome still waits for B1, and would open.
    await drive(clock, enterWaiting(kg, B1.ctx));
    expect({
      entered: Object.keys(kg.store.get(conversationID).j ?? {}),
      held: kg.store.get(conversationID).g,
      joined: await B1.manager.engine.HasGroup(keyFor(conversationID, 1).groupID),
    }).toEqual({ entered: ["2"], held: dropped ? undefined : 2, joined: false });
  });
});

describe("a join whose merge fails", () => {
  it("puts back the copy it set aside: held at its step with nothing staged, it seals where the directory cannot be reached", async () => {
    const [a, b] = users("xa", "xb");
    const [A1, B1] = [await fleet.device(a), await fleet.device(b)];
    const group = await groupOf(a, [b]);
    group.readBy(A1, B1);
    const { conversationID } = group;
    const m0 = await sealGroup(A1, group, "m0", "hello");
    expect(await receive(B1, conversationID, [{ ...m0 }])).toEqual(["hello"]);
    const key = keyFor(conversationID, 1);
    const { engine } = B1.manager;
    const fingerprint = async () => bytesToHex(must(await engine.Fingerprint(key.groupID)));
    const held = await fingerprint();
    // B joins from a head that does not list it; the directory takes the join, the engine fails to merge it.
    unlisted(B1);
    const merge = engine.MergeStaged;
    engine.MergeStaged = async () => ({ ok: false, error: ImError.plain("merge failed") });
    try {
      await drive(clock, B1.manager.syncConversation(B1.ctx, conversationID));
    } finally {
      engine.MergeStaged = merge;
    }
    const kg = B1.manager.keyGroups;
    expect({
      joined: B1.sent.some(
        (request) => request.path === "/e2ee/group/change" && request.body.kind === "join",
      ),
      held: kg.store.get(conversationID),
      staged: must(await engine.HasStaged(key.groupID)),
      fingerprint: await fingerprint(),
    }).toEqual({ joined: true, held: { g: 1, j: { 1: 1 } }, staged: false, fingerprint: held });
    B1.overrides.groupHead = async () => ({ ok: false, error: ImError.plain("network error") });
    await clock.advance(3_000);
    const b1 = await sealGroup(B1, group, "b1", "from the copy put back");
    expect(await receive(A1, conversationID, [{ ...b1 }])).toEqual(["from the copy put back"]);
  });
});

describe("a revoked device", () => {
  it("a list read under way when the lists are dropped is not kept: the device revoked meanwhile is no longer listed", async () => {
    const listOf = (...ids: string[]) =>
      ids.map((deviceID) => ({
        deviceID,
        credential: new Uint8Array(),
        signatureKey: bytes(`key of ${deviceID}`),
        walletSig: new Uint8Array(),
        registeredAt: 0,
        primary: false,
      }));
    const answers = [listOf("d1", "d2"), listOf("d1")];
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    let reads = 0;
    const lists = new DeviceLists(
      {
        listDevices: async () => {
          const answer = answers[reads++] ?? [];
          if (reads === 1) await held;
          return { ok: true, value: answer };
        },
      },
      clock,
    );
    const leaf = (deviceID: string) => ({
      LeafIndex: 0,
      UserID: "rv",
      DeviceID: deviceID,
      SignatureKey: bytes(`key of ${deviceID}`),
    });
    const ctx = Context.background("lists");
    const during = lists.verify(ctx, [leaf("d2")]);
    // The revocation is heard while the read that still lists d2 is on its way.
    lists.forget(["rv"]);
    release();
    const strangers = async (verdict: Promise<{ strangers: { DeviceID: string }[] }>) =>
      (await verdict).strangers.map((member) => member.DeviceID);
    expect({
      during: await strangers(during),
      after: await strangers(lists.verify(ctx, [leaf("d1"), leaf("d2")])),
      reads,
    }).toEqual({ during: ["d2"], after: ["d2"], reads: 2 });
  });

  it.each([
    ["the directory's notice", "notice"],
    ["the head of another conversation listing it to remove", "head"],
  ])(
    "is no longer trusted once told by %s, on a copy the server kept it in: its post refused, nothing sealed to it",
    async (_name, told) => {
      const { a, b, conversationID, A1, B1, B2, found } = await directToTwo(["va", "vb"], "hello");
      for (const device of [B1, B2])
        expect(await receive(device, conversationID, [arrived(a, "m0", found.content)])).toEqual(["hello"]);
      // Another conversation holding B2 too: a group of a and b.
      const group = await groupOf(a, [b]);
      group.readBy(A1, B1, B2);
      await sealGroup(A1, group, "g0", "group hello");
      // B2's word is heard as b's while B2 is registered: its device list is known.
      const before = await sealText(clock, B2, a, conversationID, "b0", "b2 before");
      expect(await receive(A1, conversationID, [arrived(b, "b0", before.content)])).toEqual(["b2 before"]);
      await fleet.server().control("e2ee/revoked", { userID: b, deviceIDs: [B2.deviceID] });
      // The server keeps B2 in the direct chat's key group for A1.
      quietHead(A1, conversationID);
      const held = await A1.manager.keyGroups.epoch(keyFor(conversationID, 1).groupID);
      if (told === "notice")
        await A1.manager.HandleNotice(
          A1.ctx,
          "e2ee.group",
          JSON.stringify({ conversationID, generation: 1, step: held }),
        );
      else {
        await clock.advance(3_000);
        await sealGroup(A1, group, "g1", "removes b2 here");
      }
      const post = await sealRaw(B2.manager.engine, keyFor(conversationID, 1), "b2 after its revocation");
      const shown = await receive(A1, conversationID, [arrived(b, "x1", post)]);
      await clock.advance(3_000);
      const sent = await drive(
        clock,
        A1.manager.EncryptForConversation(A1.ctx, conversationID, b, "m1", 101, bytes("secret")),
      );
      expect({
        shown,
        reported: securityLines(A1).some(
          (line) => line.includes("not a registered device") && line.includes(B2.deviceID),
        ),
        suspect: A1.manager.keyGroups.suspectStep(conversationID) > 0,
        sent: sent.ok ? "sealed" : sent.error.text,
      }).toEqual({ shown: [UNAVAILABLE], reported: true, suspect: true, sent: UNREGISTERED_DEVICE_TEXT });
    },
  );
});

describe("trust rules, each pinned", () => {
  it.each([
    ["the directory lists the revoked device to remove: committed, answered done", false, false],
    ["a directory that keeps quiet about it: nothing committed, the answer says so", true, false],
    [
      "right after a send, the head it read still fresh: the head is read again and the removal committed",
      false,
      true,
    ],
  ])("a revocation commits the removal before it answers; %s", async (_name, quiet, afterSend) => {
    const { a, conversationID, B1, B2, found } = await directToTwo(["ka", "kb"], "hello");
    expect(await receive(B1, conversationID, [arrived(a, "m0", found.content)])).toEqual(["hello"]);
    if (afterSend) await sealText(clock, B1, a, conversationID, "b0", "a moment before");
    if (quiet) quietHead(B1);
    const revoke = E2EE_EXPORTS.find(([name]) => name === "e2eeRevokeDevice")?.[1];
    if (!revoke) throw new Error("no revoke export");
    const env = {
      ctx: B1.ctx,
      signedIn: true,
      session: undefined,
      manager: B1.manager,
    } as unknown as ExportEnv;
    const answer = await drive(clock, revoke(env, [B2.deviceID]));
    const leaves = must(await B1.manager.engine.Members(keyFor(conversationID, 1).groupID));
    expect({
      answered: answer === "" ? "done" : answer.startsWith(SYNCING_TEXT),
      kept: leaves.some((leaf) => leaf.DeviceID === B2.deviceID),
    }).toEqual({ answered: quiet ? true : "done", kept: quiet });
  });

  it("a device left out of a newer generation, sending under the older generation's key: refused", async () => {
    const { a, b, conversationID, A1, B1, B2, found } = await directToTwo(["na", "nb"], "generation 1");
    expect(await receive(B2, conversationID, [arrived(a, "m0", found.content)])).toEqual(["generation 1"]);
    // Generation 2 is founded without B2 (the directory hands out no key package for it); B2 stays
    // registered, so only its absence from the newer generation can refuse it.
    await fleet.server().control("e2ee/group/kill", { conversationID });
    const consume = A1.base.consumeKeyPackages;
    A1.overrides.consumeKeyPackages = (ctx, req) =>
      consume(ctx, { ...req, devices: req.devices?.filter((device) => device.deviceID !== B2.deviceID) });
    await clock.advance(3_000);
    const second = await sealText(clock, A1, b, conversationID, "m1", "generation 2");
    expect(await receive(B1, conversationID, [arrived(a, "m1", second.content)])).toEqual(["generation 2"]);
    const stale = await sealRaw(B2.manager.engine, keyFor(conversationID, 1), "from the old generation");
    expect(await receive(A1, conversationID, [arrived(b, "r1", stale)])).toEqual([UNAVAILABLE]);
    expect(A1.logs.some((line) => line.msg.includes("no longer in the key group"))).toBe(true);
  });

  it("a change that removes a device it did not declare marks the conversation suspect", async () => {
    const { a, conversationID, A1, B1, B2, found } = await directToTwo(["ua", "ub"], "hello");
    expect(await receive(B1, conversationID, [arrived(a, "m0", found.content)])).toEqual(["hello"]);
    const key = keyFor(conversationID, 1);
    const kg = A1.manager.keyGroups;
    const leaves = must(await A1.manager.engine.Members(key.groupID));
    const b2 = leaves.find((leaf) => leaf.DeviceID === B2.deviceID);
    const staged = must(await A1.manager.engine.StageChange(key.groupID, [], [b2?.LeafIndex ?? -1]));
    must(
      await kg.locked(conversationID, () =>
        kg.submit(A1.ctx, refOf(A1, conversationID), "change", key, 1, staged, { added: [], removed: [] }),
      ),
    );
    const after = await sealRaw(A1.manager.engine, key, "after the quiet removal");
    expect(await receive(B1, conversationID, [arrived(a, "m1", after)])).toEqual(["after the quiet removal"]);
    expect([A1, B1].map((device) => device.manager.keyGroups.suspectStep(conversationID))).toEqual([2, 2]);
  });

  it("the engine's member read failing while resends are served: nothing is served", async () => {
    const {
      users: [a, b, d],
      devices: [A1, B1],
      group,
    } = await groupOfThree(["sa", "sb", "sd"]);
    const m0 = await sealGroup(A1, group, "m0", "before d joined");
    // D holds the key but joined after the message: a redelivery sealed to the group would reach him.
    const context = group.contextFor(a);
    A1.manager.hooks.resolveGroup = async () => ({
      ...context,
      JoinedAtMS: { [a]: 0, [b]: 0, [d]: m0.sendTime + 1 },
    });
    A1.manager.hooks.readMessage = async () => ({
      ContentType: 101,
      Content: bytes("before d joined"),
      SendTime: m0.sendTime,
      Sender: a,
    });
    const sentOut: Uint8Array[] = [];
    A1.manager.hooks.sendHandshake = async (_ctx, _conversationID, content) => void sentOut.push(content);
    const engine = A1.manager.engine;
    const members = engine.Members;
    engine.Members = async () => ({ ok: false, error: ImError.plain("engine busy") });
    const request: E2EEResendView = {
      conversationID: group.conversationID,
      clientMsgID: "m0",
      requesterUserID: b,
      requesterDeviceID: B1.deviceID,
    };
    try {
      const served = await drive(
        clock,
        serveConversation(A1.manager, A1.ctx, group.conversationID, [request]),
      );
      expect({ served, sent: sentOut.length }).toEqual({ served: [], sent: 0 });
    } finally {
      engine.Members = members;
    }
    expect(A1.logs.find((line) => line.msg === "e2ee cannot serve resends here yet")).toMatchObject({
      fields: { error: "engine busy" },
    });
  });

  it("a redelivery never fills a row sent before this user joined, whatever its lock, nor a row locked joined when the join time is unknown", async () => {
    const [a, b] = users("ra", "rb");
    const B1 = await fleet.device(b);
    const conversationID = `sg_r${run}`;
    const joinedAt = 1_000;
    const cases: Array<[LockState, sentAt: number, joined: number, filled: boolean]> = [
      ["resend", joinedAt - 1, joinedAt, false],
      ["syncing", joinedAt - 1, joinedAt, false],
      ["unavailable", joinedAt - 1, joinedAt, false],
      ["joined", joinedAt - 1, joinedAt, false],
      ["joined", joinedAt + 1, 0, false],
      ["resend", joinedAt + 1, joinedAt, true],
      ["resend", joinedAt - 1, 0, true],
    ];
    const shown = [];
    for (const [state, sentAt, joined] of cases) {
      B1.manager.hooks.resolveGroup = async () => ({
        SelfIsOwner: false,
        MemberUserIDs: [a, b],
        OwnerUserID: a,
        JoinedAtMS: joined > 0 ? { [b]: joined } : {},
        EncryptedMarker: true,
      });
      const row = testMessage({
        sendID: a,
        clientMsgID: "m",
        content: lockedContent(state),
        sendTime: sentAt,
        sessionType: 3,
      });
      const item: RecoveredMessage = {
        ClientMsgID: "m",
        ContentType: 0,
        Content: bytes("sent again"),
        Carrier: "",
        Sender: a,
        Redelivery: true,
      };
      await restore(B1.manager, B1.ctx, conversationID, [item], new Map([["m", row]]));
      shown.push(text(row.content) === "sent again");
    }
    expect(shown).toEqual(cases.map(([, , , filled]) => filled));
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

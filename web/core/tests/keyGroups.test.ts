// Key groups against the devserver's directory, three devices with real engines, on a fake clock.
import { describe, expect, it, vi } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import type { E2EEGroupMember } from "../src/e2ee/directory.ts";
import { decodeEnvelope, groupIDFor, openKeyGroupPayload } from "../src/e2ee/envelope.ts";
import { BEHIND, enter, follow, HELD, NEVER, NOT_HELD, reach } from "../src/e2ee/keyGroups/catchUp.ts";
import { sealKey } from "../src/e2ee/keyGroups/sealKey.ts";
import { commitHash, type Key, type SealScope } from "../src/e2ee/keyGroups/keyGroups.ts";
import { NewManager } from "../src/e2ee/manager.ts";
import { ensureRegistered } from "../src/e2ee/registration.ts";
import { deviceFleet, drive, type TestDevice } from "./helpers/e2eeDevice.ts";

const clock = new FakeClock();
const fleet = deviceFleet(clock);

let run = 0;
/** Users a and b of a fresh direct conversation; a has one device, b two (the second registered later). */
async function trio(options: { b2Publish?: boolean } = {}) {
  run++;
  const a = `ka${run}`;
  const b = `kb${run}`;
  const A1 = await fleet.device(a);
  const B1 = await fleet.device(b);
  const conversationID = `si_${[a, b].sort().join("_")}`;
  const scope: SealScope = { rule: () => true, participants: async () => new Set([a, b]) };
  const keyOn = (device: TestDevice) =>
    drive(
      clock,
      device.manager.keyGroups.locked(conversationID, async () => {
        const ref = device.manager.keyGroups.refFor(conversationID);
        if (!ref) throw new Error("no reference");
        return sealKey(device.manager.keyGroups, device.ctx, ref, scope);
      }),
    );
  const addB2 = async () => {
    return fleet.device(b, { publish: options.b2Publish ?? true });
  };
  return { a, b, A1, B1, addB2, conversationID, scope, sealKey: keyOn };
}

const epochOf = async (device: TestDevice, conversationID: string, g: number) =>
  (await device.manager.engine.Epoch(groupIDFor(conversationID, g))).ok
    ? ((await device.manager.engine.Epoch(groupIDFor(conversationID, g))) as { value: number }).value
    : -1;
const head = async (conversationID: string) =>
  (await fleet.server().control("e2ee/group", { conversationID })) as {
    generation: number;
    step: number;
    members: E2EEGroupMember[];
    logs: Record<string, number>;
  };
const passTime = (ms: number) => clock.advance(ms);
const keyOf = (result: { ok: boolean; value?: Key; error?: { text: string } }) => {
  if (!result.ok) throw new Error(result.error?.text);
  return result.value as Key;
};

/** Seals with one device and opens with the others: every copy is at the same key. */
async function sealsFor(conversationID: string, from: TestDevice, key: Key, to: TestDevice[]) {
  const sealed = await from.manager.keyGroups.seal(key, new TextEncoder().encode("hello"));
  if (!sealed.ok) throw new Error(sealed.error.text);
  const envelope = decodeEnvelope(sealed.value);
  if (!envelope) throw new Error("no envelope");
  for (const device of to) {
    const opened = await openKeyGroupPayload(device.manager.engine, conversationID, envelope);
    expect(opened.ok ? new TextDecoder().decode(opened.value.plaintext) : opened.error.text).toBe("hello");
  }
}

describe("key groups", () => {
  it("founds at generation 1, adds a new device once, and two changes from one step leave one winner", async () => {
    const { A1, B1, addB2, conversationID, sealKey } = await trio();
    const founded = keyOf(await sealKey(A1));
    expect(founded.g).toBe(1);
    expect(A1.manager.keyGroups.store.get(conversationID)).toMatchObject({ g: 1, j: { "1": 1 } });
    // B1 enters from the Welcome the directory kept for it, while catching up to its head.
    expect(keyOf(await sealKey(B1)).g).toBe(1);
    expect(B1.logs.map((line) => line.msg)).toContain("e2ee entered a key group from its Welcome");
    await sealsFor(conversationID, A1, founded, [B1]);

    const B2 = await addB2();
    await passTime(3_000);
    const [fromA, fromB] = await Promise.all([sealKey(A1), sealKey(B1)]);
    expect(keyOf(fromA)).toEqual(keyOf(fromB));
    const after = await head(conversationID);
    // One change from step 1 was accepted; the loser followed the log instead of committing again.
    expect(after).toMatchObject({ generation: 1, step: 2, logs: { "1": 2 } });
    expect(await epochOf(A1, conversationID, 1)).toBe(2);
    expect(await epochOf(B1, conversationID, 1)).toBe(2);
    const accepted = [A1, B1].filter((device) =>
      device.logs.some((line) => line.msg === "e2ee key change accepted" && line.fields?.kind === "change"),
    );
    expect(accepted).toHaveLength(1);
    expect(keyOf(await sealKey(B2))).toEqual(keyOf(fromA));
    await sealsFor(conversationID, B1, keyOf(fromB), [A1, B2]);
  });

  it("merges its change when the answer was lost, and discards a staged change whose hash the log does not hold", async () => {
    const { A1, B1, addB2, conversationID, sealKey } = await trio();
    keyOf(await sealKey(A1));
    keyOf(await sealKey(B1));
    await addB2();
    await passTime(3_000);
    A1.loseAnswer("/e2ee/group/change");
    const key = keyOf(await sealKey(A1));
    expect(A1.logs.map((line) => line.msg)).toContain("e2ee key change unanswered; asking the log");
    expect(await epochOf(A1, conversationID, 1)).toBe(2);
    expect(A1.manager.keyGroups.store.get(conversationID).s).toBeUndefined();

    // B1 staged a change of its own at step 1 and never heard back: the log holds A1's.
    const kg = B1.manager.keyGroups;
    const staged = await B1.manager.engine.StageChange(key.groupID, [], []);
    if (!staged.ok) throw new Error(staged.error.text);
    kg.store.stage(conversationID, { k: "change", g: 1, f: 1, h: commitHash(staged.value.Commit) });
    await passTime(3_000);
    expect(keyOf(await sealKey(B1))).toEqual(key);
    expect(kg.store.get(conversationID).s).toBeUndefined();
    expect(await epochOf(B1, conversationID, 1)).toBe(2);
    await sealsFor(conversationID, A1, key, [B1]);
  });

  it("a device that died while its change's answer was on the way merges the change when it starts again from its files, and opens what was sent meanwhile", async () => {
    const { a, A1, B1, addB2, conversationID, sealKey } = await trio();
    keyOf(await sealKey(A1));
    keyOf(await sealKey(B1));
    await addB2();
    await passTime(3_000);
    // The change reaches the directory, but its answer never comes back: the process ends first.
    A1.overrides.groupChange = async (ctx, request) => {
      await A1.base.groupChange(ctx, request);
      return new Promise(() => undefined);
    };
    void sealKey(A1);
    await vi.waitFor(async () => expect((await head(conversationID)).step).toBe(2), { timeout: 15_000 });
    expect(A1.manager.keyGroups.store.get(conversationID).s).toMatchObject({ k: "change", g: 1, f: 1 });
    await A1.manager.engine.Close();
    delete A1.overrides.groupChange;

    const meanwhile = keyOf(await sealKey(B1));
    const sealed = await B1.manager.keyGroups.seal(meanwhile, new TextEncoder().encode("sent meanwhile"));
    if (!sealed.ok) throw new Error(sealed.error.text);

    // Started again: the same device from its files, the engine from its state file.
    const again = await NewManager(
      { UserID: a, DataDir: "./", E2EEEnabled: true, E2EEDeviceID: "" },
      A1.manager.deps,
    );
    if (!again.ok) throw new Error(again.error.text);
    const restarted = again.value;
    expect(restarted.deviceID).toBe(A1.deviceID);
    expect(await ensureRegistered(restarted, A1.ctx)).toBeUndefined();
    await drive(clock, restarted.startOrdered(A1.ctx));
    expect(restarted.keyGroups.store.get(conversationID).s).toBeUndefined();
    expect(await epochOf({ ...A1, manager: restarted }, conversationID, 1)).toBe(2);
    const envelope = decodeEnvelope(sealed.value);
    if (!envelope) throw new Error("no envelope");
    const opened = await openKeyGroupPayload(restarted.engine, conversationID, envelope);
    expect(opened.ok ? new TextDecoder().decode(opened.value.plaintext) : opened.error.text).toBe(
      "sent meanwhile",
    );
  });

  it("founds the next generation over a dead head, and skips a device without key packages for five minutes", async () => {
    const { A1, B1, addB2, conversationID, sealKey } = await trio({ b2Publish: false });
    keyOf(await sealKey(A1));
    for (let dead = 1; dead <= 5; dead++) {
      await fleet.server().control("e2ee/group/kill", { conversationID });
      await passTime(3_000);
      expect(keyOf(await sealKey(A1)).g).toBe(dead + 1);
    }
    expect(B1.manager.keyGroups.store.get(conversationID).g ?? 0).toBe(0);
    expect(keyOf(await sealKey(B1)).g).toBe(6);

    const B2 = await addB2();
    const consumed = () =>
      A1.sent.filter(
        (request) =>
          request.path === "/e2ee/key_packages/consume" && JSON.stringify(request.body).includes(B2.deviceID),
      ).length;
    await passTime(3_000);
    keyOf(await sealKey(A1));
    expect(consumed()).toBe(1);
    await passTime(297_000);
    keyOf(await sealKey(A1));
    expect(consumed()).toBe(1);
    await passTime(3_000);
    keyOf(await sealKey(A1));
    expect(consumed()).toBe(2);
    expect((await head(conversationID)).step).toBe(1);
  });

  it("catches up from a page that starts below its step, and joins afresh when the log skips a step", async () => {
    const { A1, B1, addB2, conversationID, sealKey } = await trio();
    keyOf(await sealKey(A1));
    keyOf(await sealKey(B1));
    // Two changes at a time that B1 does not see: a device added, then removed once revoked.
    const addAndRemove = async () => {
      const added = await addB2();
      await passTime(3_000);
      keyOf(await sealKey(A1));
      await fleet.server().control("e2ee/revoked", { userID: added.userID, deviceIDs: [added.deviceID] });
      await passTime(3_000);
      return keyOf(await sealKey(A1));
    };
    await addAndRemove();
    expect((await head(conversationID)).step).toBe(3);
    const ref = B1.manager.keyGroups.refFor(conversationID);
    if (!ref) throw new Error("no reference");
    const changes = B1.base.groupChanges;

    // A page read from one step earlier: the early record is skipped, the rest applied.
    B1.overrides.groupChanges = (ctx, req) =>
      changes(ctx, { ...req, fromStep: Math.max(0, req.fromStep - 1) });
    expect((await drive(clock, follow(B1.manager.keyGroups, B1.ctx, ref))).ok).toBe(true);
    expect(await epochOf(B1, conversationID, 1)).toBe(3);

    // A page that starts one step ahead: B1 drops its copy and joins through the group info.
    const key = await addAndRemove();
    B1.overrides.groupChanges = (ctx, req) => changes(ctx, { ...req, fromStep: req.fromStep + 1 });
    const rejoined = keyOf(await sealKey(B1));
    delete B1.overrides.groupChanges;
    expect(B1.logs.map((line) => line.msg)).toContain(
      "e2ee copy cannot follow the change log; joining afresh",
    );
    expect(B1.sent.filter((request) => request.body.kind === "join")).toHaveLength(1);
    expect(rejoined.g).toBe(key.g);
    expect(await epochOf(B1, conversationID, 1)).toBe(6);
    await passTime(3_000);
    keyOf(await sealKey(A1));
    // The rejoin declared this device removed and added again under the same key: no alarm.
    for (const device of [A1, B1])
      expect(device.logs.filter((line) => line.msg.includes("SECURITY"))).toEqual([]);
    await sealsFor(conversationID, B1, rejoined, [A1]);
  });

  it("reports a change that adds another device than it declares, and marks the conversation suspect", async () => {
    const { a, A1, B1, addB2, conversationID, sealKey } = await trio();
    const key = keyOf(await sealKey(A1));
    keyOf(await sealKey(B1));
    const B2 = await addB2();
    // A1 adds B2 while declaring a device of its own user.
    const kg = A1.manager.keyGroups;
    const packages = await A1.base.consumeKeyPackages(A1.ctx, {
      devices: [{ userID: B2.userID, deviceID: B2.deviceID }],
    });
    if (!packages.ok) throw new Error(packages.error.text);
    const keyPackage = packages.value.get(B2.userID)?.[0]?.keyPackage as Uint8Array;
    const staged = await A1.manager.engine.StageChange(key.groupID, [keyPackage], []);
    if (!staged.ok) throw new Error(staged.error.text);
    const ref = kg.refFor(conversationID);
    if (!ref) throw new Error("no reference");
    const submitted = await kg.submit(A1.ctx, ref, "change", key, 1, staged.value, {
      added: [{ userID: a, deviceID: "declared" }],
      removed: [],
    });
    expect(submitted).toEqual({ ok: true, value: true });
    const ref2 = B1.manager.keyGroups.refFor(conversationID);
    if (!ref2) throw new Error("no reference");
    expect((await drive(clock, follow(B1.manager.keyGroups, B1.ctx, ref2))).ok).toBe(true);
    for (const device of [A1, B1]) {
      expect(device.manager.keyGroups.suspectStep(conversationID)).toBe(2);
      expect(
        device.logs.find((line) => line.msg === "e2ee SECURITY: a key change did not do what it declared"),
      ).toMatchObject({ level: "error", fields: { conversationID, step: 1, declaredAdded: 1, added: 1 } });
      expect(device.hostLines).toContain(
        `e2ee SECURITY %s step %d: the change by %s/%s did not do what it declared | ${conversationID} | 1 | ${a} | ${A1.deviceID}`,
      );
    }
  });

  it("refuses a Welcome naming another conversation's group before the engine stores it", async () => {
    const { A1, B1, conversationID, sealKey } = await trio();
    const key = keyOf(await sealKey(A1));
    keyOf(await sealKey(B1));
    // A device of a third user makes a group under the id of A and B's key group, with one of B1's key
    // packages, and hands its Welcome over as one of its own conversation with B.
    const M1 = await fleet.device(`km${run}`);
    const other = `si_${[B1.userID, M1.userID].sort().join("_")}`;
    const packages = await M1.base.consumeKeyPackages(M1.ctx, {
      devices: [{ userID: B1.userID, deviceID: B1.deviceID }],
    });
    if (!packages.ok) throw new Error(packages.error.text);
    const keyPackage = packages.value.get(B1.userID)?.[0]?.keyPackage as Uint8Array;
    const forged = await M1.manager.engine.CreateGroup(key.groupID, [keyPackage]);
    if (!forged.ok) throw new Error(forged.error.text);
    const epochBefore = await epochOf(B1, conversationID, 1);

    const view = { conversationID: other, generation: 1, fromStep: 0, step: 1, welcome: forged.value[0] };
    const kg = B1.manager.keyGroups;
    expect(await kg.locked(other, () => enter(kg, B1.ctx, view))).toBe(false);
    expect(B1.logs.find((line) => line.msg === "e2ee a waiting Welcome was for another group")).toMatchObject(
      {
        level: "warn",
        fields: { conversationID: other },
      },
    );
    expect(await epochOf(B1, other, 1)).toBe(-1);
    expect(kg.store.get(other)).toEqual({});
    expect(await epochOf(B1, conversationID, 1)).toBe(epochBefore);
    await sealsFor(conversationID, A1, key, [B1]);
  });

  it("a member who joins or leaves a group right after a send is added or removed by the next send", async () => {
    run++;
    const [o, m, j] = [`go${run}`, `gm${run}`, `gj${run}`];
    const [O1, M1, J1] = [await fleet.device(o), await fleet.device(m), await fleet.device(j)];
    const rest = async (userID: string, path: string, body: unknown) => {
      const answer = await fetch(`${fleet.server().url}${path}`, {
        method: "POST",
        headers: { token: await fleet.server().token(userID, 5), operationID: `kg-${path}` },
        body: JSON.stringify(body),
      });
      return (await answer.json()) as { errCode: number; data?: { groupInfo?: { groupID: string } } };
    };
    const created = await rest(o, "/group/create_group", {
      memberUserIDs: [m],
      groupInfo: { groupName: "g" },
    });
    const groupID = created.data?.groupInfo?.groupID as string;
    const conversationID = `sg_${groupID}`;
    // The participants as the group context of each send reads them from the server.
    const members = new Set([o, m]);
    const scope: SealScope = { rule: () => true, participants: async () => new Set(members) };
    const ref = O1.manager.keyGroups.refFor(conversationID);
    if (!ref) throw new Error("no reference");
    const send = async () =>
      keyOf(
        await drive(
          clock,
          O1.manager.keyGroups.locked(conversationID, () =>
            sealKey(O1.manager.keyGroups, O1.ctx, ref, scope),
          ),
        ),
      );
    const devices = async () => (await head(conversationID)).members.map((member) => member.userID).sort();
    await send();
    expect(await devices()).toEqual([o, m].sort());

    // Within the 3 s a seen head counts as current, j joins: the next send adds his device.
    expect((await rest(o, "/group/invite_user_to_group", { groupID, invitedUserIDs: [j] })).errCode).toBe(0);
    members.add(j);
    const joined = await send();
    expect(await devices()).toEqual([o, m, j].sort());
    const catchUp = (device: TestDevice) => {
      const own = device.manager.keyGroups.refFor(conversationID);
      if (!own) throw new Error("no reference");
      return drive(clock, follow(device.manager.keyGroups, device.ctx, own));
    };
    for (const device of [M1, J1]) await catchUp(device);
    await sealsFor(conversationID, O1, joined, [M1, J1]);

    // j leaves as quickly: the next send removes his device, and what it seals does not open for him.
    expect((await rest(j, "/group/quit_group", { groupID })).errCode).toBe(0);
    members.delete(j);
    const left = await send();
    expect(await devices()).toEqual([o, m].sort());
    const sealed = await O1.manager.keyGroups.seal(left, new TextEncoder().encode("after j left"));
    if (!sealed.ok) throw new Error(sealed.error.text);
    const envelope = decodeEnvelope(sealed.value);
    if (!envelope) throw new Error("no envelope");
    for (const device of [M1, J1]) await catchUp(device);
    const opens = async (device: TestDevice) =>
      (await openKeyGroupPayload(device.manager.engine, conversationID, envelope)).ok;
    expect([await opens(M1), await opens(J1)]).toEqual([true, false]);
  });

  it("tells where a generation and step stand for this device", async () => {
    const { A1, B1, conversationID, sealKey } = await trio();
    keyOf(await sealKey(A1));
    await fleet.server().control("e2ee/group/kill", { conversationID });
    await passTime(3_000);
    keyOf(await sealKey(A1));
    keyOf(await sealKey(B1));
    expect(A1.manager.keyGroups.store.get(conversationID)).toMatchObject({ g: 2, j: { "1": 1, "2": 1 } });
    const table: Array<[string, TestDevice, number, number, number]> = [
      ["held at the step", A1, 2, 1, HELD],
      ["behind the step", A1, 2, 5, BEHIND],
      ["a newer generation", A1, 3, 0, NOT_HELD],
      ["before it entered", A1, 2, 0, NEVER],
      ["an older generation it never held", B1, 1, 1, NEVER],
    ];
    for (const [name, device, g, step, want] of table)
      expect([name, await reach(device.manager.keyGroups, conversationID, g, step)]).toEqual([name, want]);
  });
});

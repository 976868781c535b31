// The ordered message path: sealing and opening through the manager's entry points, with real engines
// against the devserver's directory, on a fake clock.
import { describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import type { MsgData } from "../src/connection/messages.ts";
import {
  emptyEnvelope,
  encodeEnvelope,
  groupIDFor,
  LEGACY_HINT,
  type Envelope,
} from "../src/e2ee/envelope.ts";
import { keyFor } from "../src/e2ee/keyGroups/keyGroups.ts";
import { until } from "./helpers/core.ts";
import { classify, ENCRYPTION_FAILED_TEXT, lockedContent, wasEncrypted } from "../src/e2ee/ordered.ts";
import type { GroupContext } from "../src/e2ee/conversations.ts";
import { ImError } from "../src/connection/errors.ts";
import { deviceFleet, drive, sealText, testMessage, type TestDevice } from "./helpers/e2eeDevice.ts";

const clock = new FakeClock();
const fleet = deviceFleet(clock);

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (value: Uint8Array) => new TextDecoder().decode(value);
let run = 0;
const device = fleet.device;
const users = () => {
  run++;
  const a = `oa${run}`;
  const b = `ob${run}`;
  return { a, b, conversationID: `si_${[a, b].sort().join("_")}` };
};

const message = (fields: Partial<MsgData>) => testMessage({ sendTime: clock.now(), ...fields });

async function send(
  from: TestDevice,
  peer: string,
  conversationID: string,
  clientMsgID: string,
  words: string,
) {
  return sealText(clock, from, peer, conversationID, clientMsgID, words);
}

async function receive(to: TestDevice, conversationID: string, messages: MsgData[], ctx: Context = to.ctx) {
  to.manager.welcomed.close();
  await drive(clock, to.manager.DecryptBatch(ctx, conversationID, messages));
  return messages.map((item) => text(item.content));
}

describe("ordered message path", () => {
  it("seals for the peer's devices, shows its own synced-back message from the sent cache, and refuses a forged author", async () => {
    const { a, b, conversationID } = users();
    const A1 = await device(a);
    const B1 = await device(b);
    const B2 = await device(b);
    const sealed = await send(A1, b, conversationID, "m1", "hello");
    expect(sealed.encrypted).toBe(true);
    expect(text(sealed.content)).toContain('"zqE2EE":1,"v":2');
    const arrived = () => message({ sendID: a, clientMsgID: "m1", content: sealed.content });
    expect(await receive(B1, conversationID, [arrived()])).toEqual(["hello"]);
    expect(await receive(B2, conversationID, [arrived()])).toEqual(["hello"]);

    const processed = () => A1.host.commands.filter((command) => command.cmd === "e2ee_process").length;
    const before = processed();
    expect(await receive(A1, conversationID, [arrived()])).toEqual(["hello"]);
    expect(processed()).toBe(before);

    // B1 seals words of its own and the message claims A as its author: B2 refuses it.
    const forged = await send(B1, a, conversationID, "m2", "words of b");
    const claimed = message({ sendID: a, clientMsgID: "m2", content: forged.content });
    expect(await receive(B2, conversationID, [claimed])).toEqual([text(lockedContent("unavailable"))]);
    expect(B2.logs.find((line) => line.msg.includes("sender is not its author"))).toMatchObject({
      level: "error",
      fields: { conversationID, author: a },
    });
  });

  it("reads a version-1 envelope of an older peer, joining its session group, and refuses one that claims another author", async () => {
    const { a, b, conversationID } = users();
    const A1 = await device(a);
    const B1 = await device(b);
    const packages = await A1.base.consumeKeyPackages(A1.ctx, {
      devices: [{ userID: b, deviceID: B1.deviceID }],
    });
    const keyPackage = packages.ok ? packages.value.get(b)?.[0]?.keyPackage : undefined;
    const created = await A1.manager.engine.CreateGroup(
      bytes(conversationID),
      keyPackage ? [keyPackage] : [],
    );
    if (!created.ok) throw new Error(created.error.text);
    const legacy = async (words: string, withWelcome: boolean) => {
      const payload = await A1.manager.engine.Encrypt(bytes(conversationID), bytes(words));
      if (!payload.ok) throw new Error(payload.error.text);
      const envelope = {
        ...emptyEnvelope(),
        ZqE2EE: 1,
        Version: 1,
        Payload: payload.value,
        ...(withWelcome ? { Welcome: created.value[0], FounderUID: a, FounderDID: A1.deviceID } : {}),
        LegacyHint: LEGACY_HINT,
      };
      return encodeEnvelope(envelope);
    };
    const first = message({ sendID: a, clientMsgID: "v1", content: await legacy("old peer", true) });
    const claimed = message({
      sendID: `oz${run}`,
      clientMsgID: "v2",
      content: await legacy("not from z", false),
    });
    expect(await receive(B1, conversationID, [first, claimed])).toEqual([
      "old peer",
      text(lockedContent("unavailable")),
    ]);
  });

  it("sends in clear to a peer without a registered device, and refuses a peer the conversation id does not name", async () => {
    const { a, b, conversationID } = users();
    const A1 = await device(a);
    const plain = await send(A1, b, conversationID, "m1", "hi");
    expect(plain).toEqual({ content: bytes("hi"), encrypted: false });
    const wrong = await A1.manager.EncryptForConversation(
      A1.ctx,
      conversationID,
      "someone",
      "m2",
      101,
      bytes("x"),
    );
    expect(wrong).toMatchObject({ ok: false, error: { msg: ENCRYPTION_FAILED_TEXT } });
  });

  it("refuses to seal while the key group holds a device of someone outside the chat", async () => {
    const { a, b, conversationID } = users();
    const A1 = await device(a);
    const B1 = await device(b);
    const C1 = await device(`oc${run}`);
    await send(A1, b, conversationID, "m0", "found");
    // A1 adds a device of a third user, declaring it; the directory keeps quiet about its removal.
    const outsider = { userID: C1.userID, deviceID: C1.deviceID };
    const packages = await A1.base.consumeKeyPackages(A1.ctx, { devices: [outsider] });
    const keyPackage = packages.ok ? packages.value.get(C1.userID)?.[0]?.keyPackage : undefined;
    const key = keyFor(conversationID, 1);
    const staged = await A1.manager.engine.StageChange(key.groupID, keyPackage ? [keyPackage] : [], []);
    const ref = A1.manager.keyGroups.refFor(conversationID);
    if (!staged.ok || !ref) throw new Error("cannot stage");
    await A1.manager.keyGroups.submit(A1.ctx, ref, "change", key, 1, staged.value, {
      added: [outsider],
      removed: [],
    });
    const head = B1.base.groupHead;
    B1.overrides.groupHead = async (ctx, req) => {
      const got = await head(ctx, req);
      return got.ok ? { ok: true, value: { ...got.value, remove: [] } } : got;
    };
    const refused = await drive(
      clock,
      B1.manager.EncryptForConversation(B1.ctx, conversationID, a, "m1", 101, bytes("secret")),
    );
    expect(refused.ok ? "sealed" : refused.error.text).toBe(
      "e2ee: the conversation's key group holds a device of someone outside it",
    );
    expect(B1.manager.keyGroups.suspectStep(conversationID)).toBe(2);
    expect(B1.logs.find((line) => line.msg.startsWith("e2ee SECURITY: the key group holds"))).toMatchObject({
      level: "error",
      fields: { conversationID, devices: [`${C1.userID}/${C1.deviceID}`] },
    });
  });

  it("fails a send whose due removal cannot be committed, and stays encrypted after leaving its copy", async () => {
    const { a, b, conversationID } = users();
    const A1 = await device(a);
    await device(b);
    const B2 = await device(b);
    await send(A1, b, conversationID, "m0", "found");
    await fleet.server().control("e2ee/revoked", { userID: b, deviceIDs: [B2.deviceID] });
    await clock.advance(3_000);
    const refused = { ok: false as const, error: ImError.plain("network error") };
    A1.overrides.groupChange = async () => refused;
    A1.overrides.groupChanges = async () => refused;
    const failed = await drive(
      clock,
      A1.manager.EncryptForConversation(A1.ctx, conversationID, b, "m1", 101, bytes("after removal")),
    );
    expect(failed.ok ? "sealed" : failed.error.text).toMatch(
      /^e2ee: keys are still syncing for this conversation: a removal/,
    );
    delete A1.overrides.groupChange;
    delete A1.overrides.groupChanges;

    // A device whose switch is off and whose copy was dropped still never sends this chat in clear.
    const offline = await device(a, { encrypt: false });
    offline.manager.keyGroups.store.enter(conversationID, 1, 1);
    offline.manager.keyGroups.store.leave(conversationID, 1);
    expect(await wasEncrypted(offline.manager, conversationID)).toBe(true);
  });

  it.each<[string, Partial<GroupContext>, boolean, { encrypted: boolean } | string]>([
    [
      "101 members, owner, switch on",
      { MemberUserIDs: Array.from({ length: 101 }, (_, i) => `u${i}`) },
      true,
      { encrypted: false },
    ],
    ["not the owner, no marker", { SelfIsOwner: false }, true, { encrypted: false }],
    ["owner with the switch off, no marker", {}, false, { encrypted: false }],
    ["marked, switch off, key never held", { EncryptedMarker: true }, false, ENCRYPTION_FAILED_TEXT],
  ])("group send: %s", async (_name, fields, encrypt, want) => {
    const { a } = users();
    const A1 = await device(a, { encrypt });
    const group: GroupContext = {
      SelfIsOwner: true,
      MemberUserIDs: ["x"],
      OwnerUserID: a,
      JoinedAtMS: {},
      EncryptedMarker: false,
      ...fields,
    };
    const sent = await drive(
      clock,
      A1.manager.EncryptForGroup(A1.ctx, `sg_g${run}`, group, "m1", 101, bytes("hi")),
    );
    if (typeof want === "string") expect(sent).toMatchObject({ ok: false, error: { msg: want } });
    else expect(sent).toMatchObject({ ok: true, value: want });
  });

  it("classifies what it cannot open", async () => {
    const { a, b, conversationID } = users();
    const A1 = await device(a);
    await device(b);
    await send(A1, b, conversationID, "m0", "found");
    const now = clock.now();
    const minutes = (n: number) => now - n * 60_000;
    const envelope = (G: number, E: number, extra: Partial<Envelope> = {}): Envelope => ({
      ...emptyEnvelope(),
      ZqE2EE: 1,
      Version: 2,
      G,
      E,
      ...extra,
    });
    const table: Array<[string, Envelope, number[], Partial<MsgData>, number, [string, boolean]]> = [
      [
        "an unheld generation sent 9 minutes ago",
        envelope(9, 0),
        [],
        { sendTime: minutes(9) },
        0,
        ["syncing", true],
      ],
      ["the same sent 11 minutes ago", envelope(9, 0), [], { sendTime: minutes(11) }, 0, ["syncing", false]],
      ["behind, not fetched", envelope(1, 7), [], {}, 0, ["syncing", false]],
      ["fetched, still unheld and recent", envelope(9, 0), [9], {}, 0, ["resend", true]],
      ["a step before it entered", envelope(1, 0), [], {}, 0, ["resend", false]],
      [
        "held, 31 days old",
        envelope(1, 1),
        [],
        { sendTime: now - 31 * 86_400_000 },
        0,
        ["unavailable", false],
      ],
      ["a redelivery", envelope(1, 1, { Redeliver: "x" }), [], {}, 0, ["unavailable", false]],
      [
        "sent before this user joined",
        envelope(1, 1),
        [],
        { sendTime: minutes(5) },
        minutes(1),
        ["joined", false],
      ],
      ["without a client message id", envelope(1, 1), [], { clientMsgID: "" }, 0, ["unavailable", false]],
    ];
    for (const [name, env, fetched, fields, joined, want] of table) {
      const got = await classify(
        A1.manager,
        conversationID,
        env,
        new Set(fetched),
        { sendID: b, sendTime: now, clientMsgID: "c1", ...fields },
        async () => joined,
      );
      expect([name, got]).toEqual([name, want]);
    }
  });

  it("stops fetching once the batch's hand-over time is spent and leaves the rest syncing, kicked", async () => {
    const { a, b } = users();
    const B1 = await device(b);
    await device(a);
    // Every Welcome lookup takes 3 s on the clock the batch is measured by.
    const welcomes = B1.base.groupWelcomes;
    B1.overrides.groupWelcomes = async (ctx, req) => {
      await clock.advance(3_000);
      return welcomes(ctx, req);
    };
    const start = clock.now();
    const [batch] = Context.background().withTimeout(clock, 10_000);
    const states: string[] = [];
    for (let i = 0; i < 6; i++) {
      const conversationID = `si_${[a, b].sort().join("_")}`.replace(a, `${a}x${i}`);
      const env = `{"zqE2EE":1,"v":2,"payload":"AA==","g":3,"e":1}`;
      const [got] = await receive(
        B1,
        conversationID,
        [message({ sendID: `${a}x${i}`, clientMsgID: `c${i}`, content: bytes(env) })],
        batch,
      );
      states.push(JSON.parse(got as string).zqLock);
    }
    // Two lookups fit (the second starts at 3 s, 5 s before the end); the rest wait for the sync.
    expect(clock.now() - start).toBeLessThanOrEqual(10_000);
    expect(states).toEqual(["resend", "resend", "syncing", "syncing", "syncing", "syncing"]);
    expect(B1.sent.filter((request) => request.path === "/e2ee/group/welcomes")).toHaveLength(2);
    expect(B1.manager.kicked.size).toBe(6);
  });

  it("takes a group notice only when it names a conversation it does not hold at that step", async () => {
    const { a, b, conversationID } = users();
    const A1 = await device(a);
    const B1 = await device(b);
    await send(A1, b, conversationID, "m0", "found");
    const table: Array<[string, string, boolean]> = [
      ["held at that step", JSON.stringify({ conversationID, generation: 1, step: 1 }), false],
      ["a later step", JSON.stringify({ conversationID, generation: 1, step: 2 }), true],
      ["malformed", "{", false],
      ["an id of no conversation", JSON.stringify({ conversationID: "../x", generation: 1, step: 9 }), false],
    ];
    for (const [name, data, kicked] of table) {
      A1.manager.kicked.clear();
      expect(await A1.manager.HandleNotice(A1.ctx, "e2ee.group", data)).toBe(true);
      expect([name, A1.manager.kicked.has(conversationID) || A1.manager.kicked.has("../x")]).toEqual([
        name,
        kicked,
      ]);
    }
    // The queue holds 256 conversations; a kick that finds it full is lost, and its mark with it.
    for (let i = 0; i < 300; i++) B1.manager.kick(`si_${b}_k${i}`);
    expect(B1.manager.kicked.size).toBe(256);
    expect(B1.manager.kicked.has(`si_${b}_k256`)).toBe(false);
  });

  it("the service loop enters waiting Welcomes at its start and follows a group notice", async () => {
    const { a, b, conversationID } = users();
    const A1 = await device(a);
    const B1 = await device(b);
    await send(A1, b, conversationID, "m0", "found");
    const [ctx, stop] = Context.background().withCancel();
    const running = B1.manager.Run(ctx);
    await until(() => expect(B1.manager.keyGroups.store.get(conversationID).g).toBe(1));
    expect(B1.manager.welcomed.isClosed).toBe(true);
    expect(
      B1.logs.find((line) => line.msg === "e2ee entered conversations this device was added to"),
    ).toMatchObject({
      fields: { count: 1 },
    });

    // A second device of b is added by A1's next send: one change B1 hears of only through the notice.
    await device(b);
    await clock.advance(3_000);
    await send(A1, b, conversationID, "m1", "to three");
    const epoch = async () =>
      (await B1.manager.engine.Epoch(groupIDFor(conversationID, 1))) as { value: number };
    expect((await epoch()).value).toBe(1);
    await B1.manager.HandleNotice(
      B1.ctx,
      "e2ee.group",
      JSON.stringify({ conversationID, generation: 1, step: 2 }),
    );
    await until(async () => expect((await epoch()).value).toBe(2));
    expect(B1.manager.kicked.size).toBe(0);
    stop();
    expect(await running).toBeUndefined();
  });
});

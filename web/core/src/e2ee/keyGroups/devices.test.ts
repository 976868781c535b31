// Which leaves a key group may hold before this device seals into it: registered devices of the
// conversation's participants, with the key the directory holds for them. A directory stand-in that
// can fail, and an engine stand-in that only reports a group's members.
import { describe, expect, it } from "vitest";
import { FakeClock } from "../../connection/clock.ts";
import { Context } from "../../connection/context.ts";
import { ImError, type Result } from "../../connection/errors.ts";
import type { E2EEDeviceView } from "../directory.ts";
import type { Engine, GroupMember } from "../engine.ts";
import { DENIED_FOR_MS, DeviceLists } from "./devices.ts";
import {
  KeyGroups,
  keyFor,
  OUTSIDER_TEXT,
  UNREGISTERED_DEVICE_TEXT,
  type Participants,
} from "./keyGroups.ts";

const ctx = Context.background("t");
const key = (n: number) => new Uint8Array([n, n, n]);
const leaf = (UserID: string, DeviceID: string, n: number, LeafIndex = 0): GroupMember => ({
  LeafIndex,
  UserID,
  DeviceID,
  SignatureKey: key(n),
});

/** A directory whose device lists the test sets; a user listed in `failing` cannot be read. */
function directory() {
  const lists = new Map<string, Array<[deviceID: string, key: number]>>();
  const failing = new Set<string>();
  const asked: string[] = [];
  return {
    lists,
    failing,
    asked,
    dir: {
      listDevices: async (
        _ctx: Context,
        { userID }: { userID: string },
      ): Promise<Result<E2EEDeviceView[]>> => {
        asked.push(userID);
        if (failing.has(userID)) return { ok: false, error: ImError.plain("directory unreachable") };
        return {
          ok: true,
          value: (lists.get(userID) ?? []).map(([deviceID, n]) => ({
            deviceID,
            credential: new Uint8Array(),
            signatureKey: key(n),
            walletSig: new Uint8Array(),
            registeredAt: 0,
            primary: false,
          })),
        };
      },
    },
  };
}

describe("registered devices", () => {
  it("a leaf naming a registered (user, device) pair with another signature key is a stranger", async () => {
    const { dir, lists } = directory();
    lists.set("ada", [["a1", 1]]);
    const devices = new DeviceLists(dir, new FakeClock());
    expect(await devices.verify(ctx, [leaf("ada", "a1", 1), leaf("ada", "a1", 2)])).toEqual({
      strangers: [leaf("ada", "a1", 2)],
      unknown: false,
    });
  });

  it("a failed read leaves the leaf unknown, not a stranger, and it is looked up again once the directory answers", async () => {
    const { dir, lists, failing, asked } = directory();
    const devices = new DeviceLists(dir, new FakeClock());
    failing.add("ada");
    expect(await devices.verify(ctx, [leaf("ada", "a1", 1)])).toEqual({ strangers: [], unknown: true });
    failing.delete("ada");
    lists.set("ada", [["a1", 1]]);
    expect(await devices.verify(ctx, [leaf("ada", "a1", 1)])).toEqual({ strangers: [], unknown: false });
    expect(asked).toEqual(["ada", "ada"]);
  });

  it("a denied leaf is not asked about again for a minute, then asked about and accepted once registered", async () => {
    const { dir, lists, asked } = directory();
    const clock = new FakeClock();
    const devices = new DeviceLists(dir, clock);
    const late = leaf("ada", "a2", 2);
    const verdicts = [await devices.verify(ctx, [late])];
    await clock.advance(DENIED_FOR_MS - 1);
    lists.set("ada", [["a2", 2]]);
    verdicts.push(await devices.verify(ctx, [late]));
    const askedWithin = asked.length;
    await clock.advance(1);
    verdicts.push(await devices.verify(ctx, [late]));
    expect({
      verdicts: verdicts.map((verdict) => verdict.strangers.length),
      askedWithin,
      asked: asked.length,
    }).toEqual({ verdicts: [1, 1, 0], askedWithin: 1, asked: 2 });
  });
});

/** Key groups over an engine stand-in whose group holds the given leaves. */
function keyGroupsHolding(members: GroupMember[], dir: ReturnType<typeof directory>["dir"]) {
  const engine = {
    Epoch: async () => ({ ok: true, value: 3 }),
    Members: async () => ({ ok: true, value: members }),
  } as unknown as Engine;
  const logged: string[] = [];
  const kg = new KeyGroups({
    engine,
    dir: dir as never,
    self: { userID: "ada", deviceID: "a1" },
    store: undefined as never,
    clock: new FakeClock(),
    log: { debug: () => {}, info: () => {}, warn: () => {}, error: (_op, msg) => void logged.push(msg) },
    hostlog: () => {},
  });
  return { kg, logged };
}

/** Participants answering each read in turn from the list (undefined: the read failed). */
const reads = (...answers: Array<string[] | undefined>): Participants => {
  let at = 0;
  return async () => {
    const answer = answers[Math.min(at++, answers.length - 1)];
    return answer ? new Set(answer) : undefined;
  };
};

describe("the leaves checked before sealing", () => {
  const conversationID = "sg_g";
  const held = [leaf("ada", "a1", 1, 0), leaf("ben", "b1", 2, 1), leaf("cy", "c1", 3, 2)];
  it.each<[string, Participants, string | undefined]>([
    ["every leaf a participant's", reads(["ada", "ben", "cy"]), undefined],
    [
      "a participant added after the context was read: read again, sealed",
      reads(["ada", "ben"], ["ada", "ben", "cy"]),
      undefined,
    ],
    ["an outsider, still outside on the second read", reads(["ada", "ben"], ["ada", "ben"]), OUTSIDER_TEXT],
    ["an outsider, and the second read fails", reads(["ada", "ben"], undefined), OUTSIDER_TEXT],
    ["both reads fail", reads(undefined), OUTSIDER_TEXT],
  ])("%s", async (_name, participants, refused) => {
    const directoryOf = directory();
    for (const [userID, deviceID, n] of [
      ["ada", "a1", 1],
      ["ben", "b1", 2],
      ["cy", "c1", 3],
    ] as const)
      directoryOf.lists.set(userID, [[deviceID, n]]);
    const { kg } = keyGroupsHolding(held, directoryOf.dir);
    const verified = await kg.verifyLeaves(ctx, conversationID, keyFor(conversationID, 1), participants);
    expect([verified.ok ? undefined : verified.error.text, kg.suspectStep(conversationID)]).toEqual([
      refused,
      refused ? 3 : 0,
    ]);
  });

  it("a directory that cannot be read during a seal neither trusts the step nor alarms; the next seal asks again", async () => {
    const directoryOf = directory();
    directoryOf.lists.set("ada", [["a1", 1]]);
    directoryOf.lists.set("ben", [["b1", 2]]);
    directoryOf.failing.add("ben");
    const { kg, logged } = keyGroupsHolding(held.slice(0, 2), directoryOf.dir);
    const seal = () => kg.verifyLeaves(ctx, conversationID, keyFor(conversationID, 1), reads(["ada", "ben"]));
    const first = await seal();
    directoryOf.failing.delete("ben");
    const second = await seal();
    const third = await seal();
    expect({
      sealed: [first.ok, second.ok, third.ok],
      asked: directoryOf.asked,
      suspect: kg.suspectStep(conversationID),
      logged,
    }).toEqual({ sealed: [true, true, true], asked: ["ada", "ben", "ben"], suspect: 0, logged: [] });
  });

  it("a registered pair with another key is refused at the seal", async () => {
    const directoryOf = directory();
    directoryOf.lists.set("ada", [["a1", 1]]);
    directoryOf.lists.set("ben", [["b1", 9]]);
    const { kg } = keyGroupsHolding(held.slice(0, 2), directoryOf.dir);
    const verified = await kg.verifyLeaves(
      ctx,
      conversationID,
      keyFor(conversationID, 1),
      reads(["ada", "ben"]),
    );
    expect(verified.ok ? "sealed" : verified.error.text).toBe(UNREGISTERED_DEVICE_TEXT);
  });
});

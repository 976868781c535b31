import { describe, expect, it, vi } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import { ImError } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import type { KeyGroups } from "./conversations.ts";
import type { Engine, GroupMember } from "./engine.ts";
import { CALL_KEY_LABEL, SAFETY_NUMBER_LABEL } from "./labels.ts";
import { Signal } from "./manager.ts";
import { CallKey, digestGroups, SafetyNumber, safetyNumber } from "./safetyNumber.ts";

const member = (UserID: string, DeviceID: string, key: number[], LeafIndex = 0): GroupMember => ({
  LeafIndex,
  UserID,
  DeviceID,
  SignatureKey: new Uint8Array(key),
});
const two = [member("alice", "A1", [1, 2, 3]), member("bob", "B1", [10, 11], 1)];

describe("safety number", () => {
  it("the labels are fixed ASCII texts of 17 and 19 bytes", () => {
    expect(
      [SAFETY_NUMBER_LABEL, CALL_KEY_LABEL].map((label) => new TextEncoder().encode(label).length),
    ).toEqual([17, 19]);
    expect(/^[\x20-\x7e]+$/.test(SAFETY_NUMBER_LABEL + CALL_KEY_LABEL)).toBe(true);
  });

  // Golden texts from an independent implementation of the same derivation.
  it.each([
    ["alice A1 and bob B1", two, "78792 78869 20911 61367 24840 41481 43300 84506 59399 45211 28214 82362"],
    [
      "the same, listed in the other order",
      [...two].reverse(),
      "78792 78869 20911 61367 24840 41481 43300 84506 59399 45211 28214 82362",
    ],
    [
      "one device more",
      [...two, member("alice", "A2", [4])],
      "11291 91811 50638 91309 13122 77735 90097 16193 25257 07948 92585 24117",
    ],
    [
      "alice A1 registered again with a new signature key",
      [member("alice", "A1", [1, 2, 4]), two[1] as GroupMember],
      "31113 51508 64572 16343 47637 05407 66220 28403 65116 66655 52502 31750",
    ],
  ])("%s", (_name, members, expected) => {
    const text = safetyNumber(members);
    expect(text).toBe(expected);
    expect(text).toHaveLength(71);
  });

  it("reads groups at offsets 0, 5 … 25, 3 … 23, 1 of the digest", () => {
    const digest = Uint8Array.from({ length: 32 }, (_, i) => i);
    const groups = digestGroups(digest).split(" ");
    const at = (offset: number) =>
      String([0, 1, 2, 3, 4].reduce((value, j) => value * 256 + offset + j, 0) % 100000).padStart(5, "0");
    expect(groups).toEqual([0, 5, 10, 15, 20, 25, 3, 8, 13, 18, 23, 1].map(at));
    // The twelfth group: bytes 1 to 5, 0x0102030405 = 4328719365.
    expect(groups[11]).toBe("19365");
  });
});

/** Key groups holding "g#1" for "si_alice_bob" only, on a fake engine. */
function keysWith(
  engine: Partial<Engine>,
  options: { follow?: () => Promise<ImError | undefined>; ready?: boolean } = {},
) {
  const ready = new Signal();
  if (options.ready !== false) ready.close();
  const order: string[] = [];
  const keys: KeyGroups = {
    userID: "alice",
    encrypt: true,
    ready,
    engine: engine as Engine,
    runCtx: undefined,
    wasEncrypted: async () => true,
    refFor: (conversationID) => ({ conversationID, deviceID: "A1" }),
    ensureOrdered: async () => true,
    current: async (id) => (id === "si_alice_bob" ? { groupID: new TextEncoder().encode("g#1") } : undefined),
    lock: async () => {
      order.push("lock");
      return () => order.push("unlock");
    },
    follow: async () => (order.push("follow"), (await options.follow?.()) ?? undefined),
  };
  return { keys, order };
}

describe("the conversation's safety number and call key", () => {
  it("the safety number comes from the engine's member list; none without a group or members", async () => {
    const members = vi.fn(async () => ({ ok: true as const, value: two }));
    expect(await SafetyNumber(keysWith({ Members: members }).keys, "si_alice_bob")).toBe(safetyNumber(two));
    expect(await SafetyNumber(keysWith({ Members: members }).keys, "si_alice_carol")).toBeUndefined();
    const empty = keysWith({ Members: async () => ({ ok: true, value: [] }) }).keys;
    expect(await SafetyNumber(empty, "si_alice_bob")).toBeUndefined();
    const failing = keysWith({ Members: async () => ({ ok: false, error: ImError.plain("gone") }) }).keys;
    expect(await SafetyNumber(failing, "si_alice_bob")).toBeUndefined();
  });

  const deps = () => ({ clock: new FakeClock(), log: { warn: vi.fn() } as unknown as Logger });
  const exporting = (length: number) =>
    vi.fn(async () => ({ ok: true as const, value: new Uint8Array(length).fill(7) }));

  it.each([
    ["32 bytes", 32, true],
    ["31 bytes", 31, false],
    ["33 bytes", 33, false],
  ])("an export of %s gives a key: %s", async (_name, length, given) => {
    const Export = exporting(length);
    const { keys, order } = keysWith({ Export });
    const key = await CallKey(keys, "si_alice_bob", deps());
    expect(key?.length).toBe(given ? 32 : undefined);
    expect(Export).toHaveBeenCalledWith(new TextEncoder().encode("g#1"), CALL_KEY_LABEL, 32);
    expect(order).toEqual(["lock", "follow", "unlock"]);
  });

  it("the key is derived from the state reached when following the head fails or takes over 3 seconds", async () => {
    const { clock, log } = deps();
    let seen: Context | undefined;
    const { keys } = keysWith({ Export: exporting(32) });
    keys.follow = async (limited) => {
      seen = limited;
      await new Promise<void>((resolve) => limited.onDone(() => resolve()));
      return ImError.plain("context deadline exceeded");
    };
    const key = CallKey(keys, "si_alice_bob", { clock, log });
    await vi.waitFor(() => expect(seen).toBeDefined());
    await clock.advance(2_999);
    expect(seen?.done).toBe(false);
    await clock.advance(1);
    expect((await key)?.length).toBe(32);
    expect(log.warn).toHaveBeenCalledWith(
      expect.anything(),
      "e2ee call key derived without reaching the head",
      {
        conversationID: "si_alice_bob",
        error: "context deadline exceeded",
      },
    );
  });

  it("an unregistered device does not follow; a conversation without a key group has no key", async () => {
    const unregistered = keysWith({ Export: exporting(32) }, { ready: false });
    expect((await CallKey(unregistered.keys, "si_alice_bob", deps()))?.length).toBe(32);
    expect(unregistered.order).toEqual(["lock", "unlock"]);
    const Export = exporting(32);
    expect(await CallKey(keysWith({ Export }).keys, "si_alice_carol", deps())).toBeUndefined();
    expect(Export).not.toHaveBeenCalled();
  });
});

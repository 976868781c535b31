// The safety number and the call key from real engines (one command host per device): every member
// derives the same values, and a change of the group changes them.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeClock } from "../src/connection/clock.ts";
import { silentLogger } from "../src/connection/events.ts";
import type { KeyGroups } from "../src/e2ee/conversations.ts";
import { wasmEngine, type Engine } from "../src/e2ee/engine.ts";
import { Signal } from "../src/e2ee/manager.ts";
import { CallKey, SafetyNumber } from "../src/e2ee/safetyNumber.ts";
import { startCommandHost, type CommandHost } from "./helpers/commandHost.ts";

const hosts: CommandHost[] = [];
afterAll(async () => {
  await Promise.all(hosts.map((host) => host.close()));
});

const groupID = new TextEncoder().encode("si_alice_bob#1");
const clock = new FakeClock();

async function device(userID: string, deviceID: string): Promise<Engine> {
  const host = await startCommandHost();
  hosts.push(host);
  const global: Record<string, unknown> = {};
  await host.install(global);
  const engine = wasmEngine({ global, clock });
  const must = <T>(result: { ok: true; value: T } | { ok: false; error: { text: string } }): T => {
    if (!result.ok) throw new Error(result.error.text);
    return result.value;
  };
  must(await engine.newEngine(`${userID}.${deviceID}.mls`));
  must(await engine.CreateCredential(userID, deviceID));
  return engine;
}

/** The key groups of one device that holds the test's group for "si_alice_bob" only. */
const keysOf = (engine: Engine): KeyGroups => ({
  userID: "",
  encrypt: true,
  ready: new Signal(),
  engine,
  runCtx: undefined,
  wasEncrypted: async () => true,
  refFor: () => undefined,
  ensureOrdered: async () => true,
  current: async (conversationID) => (conversationID === "si_alice_bob" ? { groupID } : undefined),
  lock: async () => () => {},
  follow: async () => undefined,
});

const value = <T>(result: { ok: boolean; value?: T; error?: { text: string } }): T => {
  if (!result.ok) throw new Error(result.error?.text);
  return result.value as T;
};

describe("safety number and call key on real engines", () => {
  let a1: Engine;
  let b1: Engine;
  let a2: Engine;
  beforeAll(async () => {
    [a1, b1, a2] = await Promise.all([device("alice", "A1"), device("bob", "B1"), device("alice", "A2")]);
    const [bobPackage] = value(await b1.GenerateKeyPackages(1));
    const [welcome] = value(await a1.CreateGroup(groupID, [bobPackage as Uint8Array]));
    value(await b1.JoinFromWelcome(welcome));
  });

  const both = async (engines: Engine[]) => ({
    numbers: await Promise.all(engines.map((engine) => SafetyNumber(keysOf(engine), "si_alice_bob"))),
    keys: await Promise.all(
      engines.map(async (engine) => {
        const key = await CallKey(keysOf(engine), "si_alice_bob", { clock, log: silentLogger });
        return key && Array.from(key);
      }),
    ),
  });

  it("every member derives the same values; a second device of alice changes both", async () => {
    const first = await both([a1, b1]);
    expect(first.numbers[0]).toMatch(/^\d{5}( \d{5}){11}$/);
    expect(first.numbers[1]).toBe(first.numbers[0]);
    expect(first.keys[0]).toHaveLength(32);
    expect(first.keys[1]).toEqual(first.keys[0]);

    const [a2Package] = value(await a2.GenerateKeyPackages(1));
    const [commit, welcome] = value(await a1.AddMembers(groupID, [a2Package as Uint8Array]));
    value(await b1.Process(commit));
    value(await a2.JoinFromWelcome(welcome));

    const second = await both([a1, b1, a2]);
    expect(new Set(second.numbers).size).toBe(1);
    expect(second.numbers[0]).not.toBe(first.numbers[0]);
    expect(second.keys[1]).toEqual(second.keys[0]);
    expect(second.keys[2]).toEqual(second.keys[0]);
    expect(second.keys[0]).not.toEqual(first.keys[0]);
  });

  it("a conversation without a key group has neither", async () => {
    expect(await SafetyNumber(keysOf(a1), "si_alice_carol")).toBeUndefined();
    expect(await CallKey(keysOf(a1), "si_alice_carol", { clock, log: silentLogger })).toBeUndefined();
  });
});

import { describe, expect, it, vi } from "vitest";
import { Context } from "../connection/context.ts";
import { ImError } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import {
  DirectPeer,
  E2EEMarkGroupEncrypted,
  E2EEResolveGroup,
  EnsureEncryptedGroupMedia,
  EnsureEncryptedMedia,
  e2eeGroupContext,
  exWithE2EEGroupMarker,
  hasE2EEGroupMarker,
  isZelquinChannel,
  stampGroupEncrypted,
  type GroupContext,
  type GroupRecords,
  type KeyGroups,
} from "./conversations.ts";
import type { E2EEGroupHeadResp } from "./directory.ts";
import { Signal } from "./manager.ts";

const ctx = Context.background("op");

describe("the peer of a single chat", () => {
  it.each([
    ["si_alice_bob", "alice", "bob"],
    ["si_alice_bob", "bob", "alice"],
    ["si_carol_dave", "alice", ""],
    ["sg_g1", "alice", ""],
    ["si_a_a", "a", "a"],
    ["si_a_b_c", "a_b", "c"],
  ])("%s for %s is %j", (conversationID, own, peer) => {
    expect(DirectPeer(conversationID, own)).toBe(peer);
  });
});

describe("group ex: marker and channel", () => {
  it.each([
    // ex, marked, channel
    ['{"zqE2EE":1}', true, false],
    ['{"zqE2EE":0}', true, false],
    ['{"zqE2EE":"no"}', true, false],
    ['{"zelquin_type":"channel","zqE2EE":1}', true, true],
    ['{"zelquin_type":"Channel"}', false, false],
    ['{"zelquin_type":7}', false, false],
    ["", false, false],
    ["hello", false, false],
    ['["zqE2EE"]', false, false],
    ["null", false, false],
  ])("%j: marked %s, channel %s", (ex, marked, channel) => {
    expect([hasE2EEGroupMarker(ex), isZelquinChannel(ex)]).toEqual([marked, channel]);
  });

  it.each([
    ['{"b":2,"a":1}', '{"a":1,"b":2,"zqE2EE":1}'],
    ["", '{"zqE2EE":1}'],
    ["null", '{"zqE2EE":1}'],
    ['{"zqE2EE":0,"z":{"y" : [1, 2]}}', '{"z":{"y":[1,2]},"zqE2EE":1}'],
    // Byte order: "Z" (0x5A) before "a", "é" (0xC3…) after "z".
    ['{"é":1,"a":2,"Z":3}', '{"Z":3,"a":2,"zqE2EE":1,"é":1}'],
    // Every other value keeps its text: digits past 2^53, a fraction's form, escapes, spaces in strings.
    ['{"id":12345678901234567890}', '{"id":12345678901234567890,"zqE2EE":1}'],
    ['{"f":1.50,"e":1E+2,"s":"a \\u00e9\\" b"}', '{"e":1E+2,"f":1.50,"s":"a \\u00e9\\" b","zqE2EE":1}'],
    // Integer-like keys in byte order too ("10" before "9"), which a JavaScript object would not keep.
    ['{"9":true,"10":null}', '{"10":null,"9":true,"zqE2EE":1}'],
  ])("marking %j writes %s", (ex, marked) => {
    expect(exWithE2EEGroupMarker(ex)).toEqual({ ok: true, value: marked });
  });

  it.each(["hello", "[1]", '"text"', "7"])("marking %j is refused", (ex) => {
    const marked = exWithE2EEGroupMarker(ex);
    expect(marked.ok).toBe(false);
    expect(!marked.ok && marked.error.text).toMatch(
      /^group ex is not a JSON object, refusing to overwrite: ./,
    );
  });
});

/** Local records of one group "g1" (conversation "sg_g1") and one single chat. */
function records(
  selfID: string,
  group: { ownerUserID: string; ex: string } | ImError,
  members: Array<{ userID: string; joinTime: number }> | ImError,
) {
  const written: string[] = [];
  const source: GroupRecords = {
    selfID,
    conversation: async (_ctx, id) => ({
      ok: true,
      value:
        id === "sg_g1"
          ? { conversationType: 3, groupID: "g1" }
          : id.startsWith("si_")
            ? { conversationType: 1, groupID: "" }
            : undefined,
    }),
    group: async () => (group instanceof ImError ? { ok: false, error: group } : { ok: true, value: group }),
    members: async () =>
      members instanceof ImError ? { ok: false, error: members } : { ok: true, value: members },
    setGroupEx: async (_ctx, groupID, ex) => {
      written.push(`${groupID} ${ex}`);
      return undefined;
    },
  };
  return { source, written };
}

const readFailed = ImError.plain("read failed");
const three = [
  { userID: "ada", joinTime: 10 },
  { userID: "ben", joinTime: 20 },
  { userID: "cy", joinTime: 30 },
];

describe("group context", () => {
  it.each([
    [
      "an owner with members",
      { ownerUserID: "ada", ex: "" },
      three,
      {
        SelfIsOwner: true,
        MemberUserIDs: ["ben", "cy"],
        OwnerUserID: "ada",
        JoinedAtMS: { ada: 10, ben: 20, cy: 30 },
        EncryptedMarker: false,
      },
    ],
    [
      "a marked group without readable members",
      { ownerUserID: "ben", ex: '{"zqE2EE":1}' },
      readFailed,
      { SelfIsOwner: false, MemberUserIDs: [], OwnerUserID: "ben", JoinedAtMS: {}, EncryptedMarker: true },
    ],
    [
      "a marked group with an empty member list",
      { ownerUserID: "ben", ex: '{"zqE2EE":1}' },
      [],
      { SelfIsOwner: false, MemberUserIDs: [], OwnerUserID: "ben", JoinedAtMS: {}, EncryptedMarker: true },
    ],
    ["an unmarked group without readable members", { ownerUserID: "ada", ex: "" }, readFailed, undefined],
    ["a channel", { ownerUserID: "ada", ex: '{"zelquin_type":"channel","zqE2EE":1}' }, three, undefined],
    ["an unreadable group record", readFailed, three, undefined],
  ])("%s", async (_name, group, members, expected) => {
    const { source } = records("ada", group, members);
    expect(await e2eeGroupContext(source, ctx, "g1")).toEqual(expected);
    expect(await E2EEResolveGroup(source, ctx, "sg_g1")).toEqual(expected);
  });

  it("a fresh read brings the group's records to the server's before reading them; a plain read does not", async () => {
    const listed = [...three.slice(0, 2)];
    const { source } = records("ada", { ownerUserID: "ada", ex: "" }, listed);
    const synced: string[] = [];
    source.sync = async (_ctx, groupID) => {
      synced.push(groupID);
      listed.push(three[2] as (typeof three)[number]);
      return undefined;
    };
    const members = async (fresh: boolean) =>
      (await E2EEResolveGroup(source, ctx, "sg_g1", fresh))?.MemberUserIDs;
    expect([await members(false), await members(true), synced]).toEqual([["ben"], ["ben", "cy"], ["g1"]]);
  });

  it("a single chat, an unknown conversation and an empty group id get none", async () => {
    const { source } = records("ada", { ownerUserID: "ada", ex: '{"zqE2EE":1}' }, three);
    expect(await E2EEResolveGroup(source, ctx, "si_ada_ben")).toBeUndefined();
    expect(await E2EEResolveGroup(source, ctx, "x_1")).toBeUndefined();
    expect(await e2eeGroupContext(source, ctx, "")).toBeUndefined();
  });

  it("a group conversation not stored yet is resolved by its id; a failed read of the conversation gives none", async () => {
    const { source } = records("ben", { ownerUserID: "ada", ex: '{"zqE2EE":1}' }, three);
    // Its first batch is opened before the conversation is stored: the join times still decide.
    expect(await E2EEResolveGroup(source, ctx, "sg_g2")).toMatchObject({
      OwnerUserID: "ada",
      JoinedAtMS: { ada: 10, ben: 20, cy: 30 },
    });
    const failing: GroupRecords = { ...source, conversation: async () => ({ ok: false, error: readFailed }) };
    expect(await E2EEResolveGroup(failing, ctx, "sg_g1")).toBeUndefined();
  });
});

describe("marking a group encrypted", () => {
  it.each([
    ["an unmarked group", '{"b":2,"a":1}', ['g1 {"a":1,"b":2,"zqE2EE":1}'], undefined],
    ["a marked group", '{"zqE2EE":0}', [], undefined],
    ["a channel", '{"zelquin_type":"channel"}', [], undefined],
    ["an ex that is not an object", "hello", [], /^group ex is not a JSON object, refusing to overwrite: /],
  ])("%s", async (_name, ex, writes, error) => {
    const { source, written } = records("ada", { ownerUserID: "ada", ex }, three);
    const failed = await E2EEMarkGroupEncrypted(source, ctx, "sg_g1");
    if (error) expect(failed?.text).toMatch(error);
    else expect(failed).toBeUndefined();
    expect(written).toEqual(writes);
  });

  it("a single chat needs no marker; an unreadable group record is the error", async () => {
    const { source, written } = records("ada", readFailed, three);
    expect(await E2EEMarkGroupEncrypted(source, ctx, "si_ada_ben")).toBeUndefined();
    expect(await E2EEMarkGroupEncrypted(source, ctx, "sg_g1")).toBe(readFailed);
    expect(written).toEqual([]);
  });

  const group = (owner: boolean, marker: boolean): GroupContext => ({
    SelfIsOwner: owner,
    MemberUserIDs: ["ben"],
    OwnerUserID: owner ? "ada" : "ben",
    JoinedAtMS: {},
    EncryptedMarker: marker,
  });
  it.each([
    ["the owner of an unmarked group stamps", true, false, 1],
    ["a member does not", false, false, 0],
    ["a marked group is not stamped again", true, true, 0],
  ])("%s", async (_name, owner, marker, calls) => {
    const mark = vi.fn(async () => undefined);
    const log = { warn: vi.fn() } as unknown as Logger;
    await stampGroupEncrypted(mark, log, ctx, "sg_g1", group(owner, marker));
    expect(mark).toHaveBeenCalledTimes(calls);
  });

  it("a failed stamp is logged as a warning, never thrown at the send", async () => {
    const warn = vi.fn();
    let finish!: (error: ImError) => void;
    const mark = () => new Promise<ImError | undefined>((resolve) => (finish = resolve));
    const task = stampGroupEncrypted(mark, { warn } as unknown as Logger, ctx, "sg_g1", group(true, false));
    // The send goes on while the marker is written.
    expect(warn).not.toHaveBeenCalled();
    finish(ImError.plain("no rights"));
    await task;
    expect(warn).toHaveBeenCalledWith("op", "e2ee group marker stamp failed, reconcile will retry", {
      conversationID: "sg_g1",
      error: "no rights",
    });
  });
});

/** Key groups whose directory head lists `add`; no group exists yet unless `before`. */
function keyGroups(options: { encrypt: boolean; before?: boolean; add?: string[]; unreachable?: boolean }) {
  const head: E2EEGroupHeadResp = {
    exists: false,
    generation: 0,
    step: 0,
    members: [],
    add: (options.add ?? []).map((userID) => ({ userID, deviceID: "d" })),
    remove: [],
    dead: false,
  };
  const ensured: string[] = [];
  const keys: KeyGroups = {
    userID: "ada",
    encrypt: options.encrypt,
    ready: new Signal(),
    engine: undefined as never,
    runCtx: undefined,
    wasEncrypted: async () => options.before === true,
    refFor: (conversationID, peer) =>
      conversationID.startsWith("si_") || conversationID.startsWith("sg_")
        ? { conversationID, deviceID: "A1", ...(peer ? { peerUserID: peer } : {}) }
        : undefined,
    // As the send path settles the key: a group is held, founded when the rule allows, or none.
    ensureOrdered: async (_ctx, ref, rule, dflt) => {
      ensured.push(ref.conversationID);
      if (options.unreachable) return true;
      return options.before || rule(head) ? true : dflt;
    },
    current: async () => undefined,
    lock: async () => () => {},
    follow: async () => undefined,
  };
  return { keys, ensured };
}

const members = (count: number) => Array.from({ length: count }, (_, i) => `m${i}`);
const groupOf = (owner: boolean, count: number, marker = false): GroupContext => ({
  SelfIsOwner: owner,
  MemberUserIDs: members(count),
  OwnerUserID: owner ? "ada" : "m0",
  JoinedAtMS: {},
  EncryptedMarker: marker,
});

describe("whether a message's media is sealed", () => {
  it.each([
    ["switch on, the peer has a device", { encrypt: true, add: ["ben"] }, true],
    ["switch on, the peer has no device", { encrypt: true, add: [] }, false],
    ["switch on, only own devices listed", { encrypt: true, add: ["ada"] }, false],
    ["switch off, never encrypted", { encrypt: false, add: ["ben"] }, false],
    ["switch off, encrypted before", { encrypt: false, before: true }, true],
    ["directory unreachable: sealed, the send reports it", { encrypt: true, unreachable: true }, true],
  ])("single chat, %s", async (_name, options, sealed) => {
    const { keys } = keyGroups(options);
    expect(await EnsureEncryptedMedia(keys, ctx, "si_ada_ben", "")).toBe(sealed);
  });

  it("a conversation without a directory reference answers whether it was encrypted before", async () => {
    expect(await EnsureEncryptedMedia(keyGroups({ encrypt: true }).keys, ctx, "x_1", "")).toBe(false);
    const before = keyGroups({ encrypt: false, before: true });
    expect(await EnsureEncryptedMedia(before.keys, ctx, "x_1", "")).toBe(true);
    expect(before.ensured).toEqual([]);
  });

  it.each([
    ["the owner with 100 members", groupOf(true, 100), true],
    ["the owner with 101 members", groupOf(true, 101), false],
    ["the owner alone", groupOf(true, 0), false],
    ["a member of an unmarked group", groupOf(false, 3), false],
    ["a member of a marked group", groupOf(false, 3, true), true],
    ["a member of a marked group of 200", groupOf(false, 200, true), true],
  ])("group, switch on: %s", async (_name, group, sealed) => {
    const { keys } = keyGroups({ encrypt: true, add: ["m1"] });
    expect(await EnsureEncryptedGroupMedia(keys, ctx, "sg_g1", group)).toBe(sealed);
  });

  it("group, switch off: only a group known as encrypted", async () => {
    const off = keyGroups({ encrypt: false, add: ["m1"] });
    expect(await EnsureEncryptedGroupMedia(off.keys, ctx, "sg_g1", groupOf(true, 3))).toBe(false);
    expect(off.ensured).toEqual([]);
    const marked = keyGroups({ encrypt: false });
    expect(await EnsureEncryptedGroupMedia(marked.keys, ctx, "sg_g1", groupOf(false, 3, true))).toBe(true);
  });
});

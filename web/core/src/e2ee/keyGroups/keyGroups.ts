// Key groups: one MLS group per conversation and generation, kept in step with the directory's head
// and change log. A device stages a change, submits it, and merges it only once the directory accepts
// it as the next record; a lost race is followed from the log instead (catchUp.ts, which builds on this
// module), and the key a message is sealed with comes from both (sealKey.ts). Every change merged here or
// replayed from the log is checked against what its record declared (`check`).
import { sha256 } from "@noble/hashes/sha2.js";
import { Mutex } from "../../connection/channel.ts";
import type { Clock } from "../../connection/clock.ts";
import type { Context } from "../../connection/context.ts";
import { ImError, ok, type Result } from "../../connection/errors.ts";
import type { Logger } from "../../connection/events.ts";
import { pauseUnless } from "../../connection/longConn.ts";
import type { HostLog } from "../../sdk/hostlog.ts";
import { bytesToBase64 } from "../../util/base64.ts";
import { bytesToHex } from "../../util/hex.ts";
import type {
  E2EEGroupChangeView,
  E2EEGroupHeadResp,
  E2EEGroupMember,
  E2EEGroupRef,
  keyGroupDirectory,
} from "../directory.ts";
import type { Engine, GroupMember, Staged } from "../engine.ts";
import { credentialIdentity, splitIdentity } from "../frames.ts";
import { encodeOrderedRedelivery, groupIDFor } from "../envelope.ts";
import type { FoundingRule } from "../conversations.ts";
import { DeviceLists } from "./devices.ts";
import type { ChangeKind, KeyGroupStore, StagedChange } from "./store.ts";

export const SYNCING_TEXT = "e2ee: keys are still syncing for this conversation";
export const NONE_TO_FOUND_TEXT = "e2ee: no key group and none to found";
export const CANNOT_FOLLOW_TEXT = "e2ee: this copy of the group cannot follow the change log";
export const OUTSIDER_TEXT = "e2ee: the conversation's key group holds a device of someone outside it";
export const UNREGISTERED_DEVICE_TEXT =
  "e2ee: the conversation's key group holds a device not registered to its user";
/**
 * Directory refusals saying this device or its user no longer belongs to the conversation (not in the
 * group, device not registered, device revoked): the key held is no longer this device's to use.
 */
export const NOT_A_MEMBER_CODES: ReadonlySet<number> = new Set([1004, 1205, 1801]);
export const FRESH_FOR_MS = 3_000;
export const SEAL_ATTEMPTS = 6;
export const NO_KEYS_MS = 300_000;
export const CONSUME_SLICE = 500;

export type { FoundingRule };
/**
 * The users who may hold the conversation's key: self and peer of a direct chat, the members and self
 * of a group. `refresh` asks for a fresh read; undefined when they cannot be known.
 */
export type Participants = (refresh: boolean) => Promise<Set<string> | undefined>;

export interface SealScope {
  rule?: FoundingRule;
  participants?: Participants;
}

export interface Key {
  g: number;
  groupID: Uint8Array;
}

export interface KeyGroupsDeps {
  engine: Engine;
  dir: keyGroupDirectory;
  self: E2EEGroupMember;
  store: KeyGroupStore;
  clock: Clock;
  log: Logger;
  hostlog: HostLog;
  /** Uniform in [0, 1), for the pause between attempts. */
  random?: () => number;
  /** Who may hold and use a conversation's key, as this device's own records say. */
  participants?: (ctx: Context, conversationID: string) => Participants | undefined;
  /**
   * Told when a copy that was not the directory's (a fork, or one that cannot follow the log) was
   * dropped: what it could not open is asked for again, what it was asked is served.
   */
  leftFork?: (conversationID: string) => void;
}

/**
 * Whether a message's sender may write: "gone" (no leaf now), "outsider" (its user is not a participant)
 * and "unregistered" refuse the message.
 */
export type SenderStanding = "member" | "gone" | "outsider" | "unregistered";
export type SenderCheck = (g: number, sender: Uint8Array) => Promise<SenderStanding>;

/** What a change declared: the devices it adds and removes. */
export interface Declared {
  added: E2EEGroupMember[];
  removed: E2EEGroupMember[];
}

export const failure = (text: string): Result<never> => ({ ok: false, error: ImError.plain(text) });
export const wrap = (base: string, cause: ImError): Result<never> => failure(`${base}: ${cause.text}`);
/** The key of a conversation at a generation. */
export const keyFor = (conversationID: string, g: number): Key => ({
  g,
  groupID: groupIDFor(conversationID, g),
});
export const memberKey = (member: E2EEGroupMember) => `${member.userID}\u0000${member.deviceID}`;
export const commitHash = (commit: Uint8Array) => bytesToHex(sha256(commit));
/**
 * The leaves whose users are not participants; a miss reads the participants again once. Undefined when
 * they cannot be known.
 */
export async function outsidersOf<T extends Pick<GroupMember, "UserID">>(
  participants: Participants | undefined,
  leaves: T[],
): Promise<T[] | undefined> {
  if (!participants) return undefined;
  const outside = (users: Set<string> | undefined) =>
    users ? leaves.filter((leaf) => !users.has(leaf.UserID)) : undefined;
  const first = outside(await participants(false));
  if (first && first.length === 0) return first;
  return outside(await participants(true)) ?? first;
}
/** The participants as one text ("" when not known). */
export const participantsKey = async (participants: Participants | undefined) =>
  [...((await participants?.(false)) ?? [])].sort().join("\u0000");

export class KeyGroups {
  readonly engine: Engine;
  readonly dir: keyGroupDirectory;
  readonly self: E2EEGroupMember;
  readonly store: KeyGroupStore;
  readonly devices: DeviceLists;
  private readonly locks = new Map<string, Mutex>();
  // `who`: the participants the head was seen for ("" when not known).
  private readonly heads = new Map<string, { g: number; step: number; at: number; who: string }>();
  private readonly noKeys = new Map<string, number>();
  private readonly suspect = new Map<string, number>();
  // Conversations whose leaves were checked, at "generation:step", the participants and the version of
  // the device lists they were checked against.
  private readonly verified = new Map<string, string>();
  // Per conversation and generation: the step this copy last moved to and the hash of the commit that
  // moved it there, to tell a fork from the directory's log.
  private readonly applied = new Map<string, { step: number; hash: string }>();
  // Per conversation: "generation:step" pairs at which an envelope named another key than this copy's.
  private readonly otherKeys = new Map<string, Set<string>>();

  constructor(readonly deps: KeyGroupsDeps) {
    this.engine = deps.engine;
    this.dir = deps.dir;
    this.self = deps.self;
    this.store = deps.store;
    this.devices = new DeviceLists(deps.dir, deps.clock);
  }

  /** The reference sent with every group route; undefined for a conversation that cannot be encrypted. */
  refFor(conversationID: string, peerUserID = ""): E2EEGroupRef | undefined {
    const ref = { conversationID, deviceID: this.self.deviceID };
    let peer = peerUserID;
    if (peer === "" && conversationID.startsWith("si_")) {
      const rest = conversationID.slice(3);
      const self = this.self.userID;
      if (rest.startsWith(`${self}_`)) peer = rest.slice(self.length + 1);
      else if (rest.endsWith(`_${self}`)) peer = rest.slice(0, rest.length - self.length - 1);
    }
    if (peer !== "") return { ...ref, peerUserID: peer };
    if (conversationID.startsWith("sg_") && conversationID.length > 3)
      return { ...ref, groupID: conversationID.slice(3) };
    return undefined;
  }

  /** Takes the conversation's own mutex; answers its release. */
  lock(conversationID: string): Promise<() => void> {
    let mutex = this.locks.get(conversationID);
    if (!mutex) this.locks.set(conversationID, (mutex = new Mutex()));
    return mutex.lock();
  }

  /** Runs the work under the conversation's own mutex. */
  async locked<T>(conversationID: string, work: () => Promise<T>): Promise<T> {
    const release = await this.lock(conversationID);
    try {
      return await work();
    } finally {
      release();
    }
  }

  /** The group's epoch, -1 when the engine cannot tell. */
  async epoch(groupID: Uint8Array): Promise<number> {
    const epoch = await this.engine.Epoch(groupID);
    return epoch.ok ? epoch.value : -1;
  }

  async holds(conversationID: string, g: number): Promise<boolean> {
    if (g <= 0) return false;
    const state = this.store.get(conversationID);
    if (state.g !== g) return false;
    if (state.s && state.s.g === g && state.s.k !== "change") return false;
    return this.engine.HasGroup(groupIDFor(conversationID, g));
  }

  async current(conversationID: string): Promise<Key | undefined> {
    const g = this.store.get(conversationID).g ?? 0;
    return (await this.holds(conversationID, g)) ? keyFor(conversationID, g) : undefined;
  }

  /** The generation and step the held copy stands at; undefined when none is held. */
  async place(conversationID: string): Promise<{ g: number; step: number } | undefined> {
    const held = await this.current(conversationID);
    return held ? { g: held.g, step: await this.epoch(held.groupID) } : undefined;
  }

  async heldAt(conversationID: string, g: number, step: number): Promise<boolean> {
    return (await this.holds(conversationID, g)) && (await this.epoch(groupIDFor(conversationID, g))) >= step;
  }

  sawHead(conversationID: string, g: number, step: number, who = ""): void {
    this.heads.set(conversationID, { g, step, at: this.deps.clock.now(), who });
  }

  forget(conversationID: string): void {
    this.heads.delete(conversationID);
  }

  /**
   * Remembers the commit that moved this copy of a generation to a step; `keep` also writes it to the
   * store (a catch-up writes its last one once it is over).
   */
  moved(conversationID: string, g: number, step: number, hash: string, keep = false): void {
    this.applied.set(`${conversationID}\u0000${g}`, { step, hash });
    if (keep) this.store.moved(conversationID, { g, s: step, h: hash });
  }

  /** Writes the last move remembered for the generation to the store. */
  keepMoved(conversationID: string, g: number): void {
    const moved = this.applied.get(`${conversationID}\u0000${g}`);
    if (moved) this.store.moved(conversationID, { g, s: moved.step, h: moved.hash });
  }

  /** The hash of the commit that moved this copy to the step, when this device saw it. */
  movedBy(conversationID: string, g: number, step: number): string | undefined {
    const moved = this.applied.get(`${conversationID}\u0000${g}`);
    if (moved) return moved.step === step ? moved.hash : undefined;
    const kept = this.store.get(conversationID).m;
    return kept?.g === g && kept.s === step ? kept.h : undefined;
  }

  /** An envelope named this step under another key than the copy's. */
  sawOtherKey(conversationID: string, g: number, step: number): void {
    const seen = this.otherKeys.get(conversationID) ?? new Set<string>();
    seen.add(`${g}:${step}`);
    this.otherKeys.set(conversationID, seen);
  }

  /** The steps at which envelopes named other keys, as (generation, step) pairs. */
  otherKeysOf(conversationID: string): Array<[number, number]> {
    return [...(this.otherKeys.get(conversationID) ?? [])].map(
      (item) => item.split(":").map(Number) as [number, number],
    );
  }

  /** Drops a mark once the copy no longer stands at its step or was found to be the directory's. */
  clearOtherKey(conversationID: string, g: number, step: number): void {
    const seen = this.otherKeys.get(conversationID);
    seen?.delete(`${g}:${step}`);
    if (seen?.size === 0) this.otherKeys.delete(conversationID);
  }

  suspectStep(conversationID: string): number {
    return this.suspect.get(conversationID) ?? 0;
  }

  markSuspect(conversationID: string, step: number): void {
    this.suspect.set(conversationID, step);
  }

  /**
   * The held key when the head was seen moments ago for the same participants and nothing moved
   * since (one engine call). Someone who joined or left since makes the head stale at once: the
   * directory then lists the devices to add or remove.
   */
  async fresh(conversationID: string, who = ""): Promise<Key | undefined> {
    const state = this.store.get(conversationID);
    const g = state.g ?? 0;
    const seen = this.heads.get(conversationID);
    if (g <= 0 || state.s || !seen || seen.g !== g || seen.step < 0 || seen.who !== who) return undefined;
    if (this.deps.clock.now() - seen.at >= FRESH_FOR_MS) return undefined;
    const key = keyFor(conversationID, g);
    return (await this.epoch(key.groupID)) === seen.step ? key : undefined;
  }

  /** Waits n × 50 ms plus 0–99 ms, or less when the context ends. */
  async pause(ctx: Context, attempt: number): Promise<void> {
    const random = this.deps.random ?? Math.random;
    await pauseUnless(this.deps.clock, attempt * 50 + Math.floor(random() * 100), ctx);
  }

  /** Devices the head lists to remove may be revoked: their users' lists are read again at their next leaf. */
  heardHead(head: E2EEGroupHeadResp): void {
    if (head.remove.length > 0) this.devices.forget(new Set(head.remove.map((device) => device.userID)));
  }

  /**
   * A directory notice about a conversation whose head this device already holds: the directory's
   * word is about its devices (a revocation), so the head is read again at the next seal and the
   * users of the held copy have their device lists read again at their next leaf.
   */
  async noticedDevices(conversationID: string): Promise<void> {
    this.forget(conversationID);
    const key = await this.current(conversationID);
    const members = key ? await this.engine.Members(key.groupID) : undefined;
    if (members?.ok) this.devices.forget(new Set(members.value.map((leaf) => leaf.UserID)));
  }

  /** The newest generation this device holds or ever entered (0 when none): it never goes back before it. */
  newestEntered(conversationID: string): number {
    const state = this.store.get(conversationID);
    return Math.max(state.g ?? 0, ...Object.keys(state.j ?? {}).map(Number));
  }

  /**
   * Whether the head stands before what this device holds: an older generation than the newest it
   * entered (a missing head counts as generation 0, a dead one as the generation it would found less
   * one), or the held generation at an older step than the copy's. Such a head is a replayed past; it
   * is reported and never followed.
   */
  async olderThanHeld(ctx: Context, conversationID: string, head: E2EEGroupHeadResp): Promise<boolean> {
    const state = this.store.get(conversationID);
    const newest = this.newestEntered(conversationID);
    if (newest <= 0) return false;
    const g = head.exists ? head.generation : 0;
    let heldStep = -1;
    if (g === state.g && head.exists && !head.dead && (await this.holds(conversationID, g)))
      heldStep = await this.epoch(groupIDFor(conversationID, g));
    if (g >= newest && !(g === state.g && head.step < heldStep)) return false;
    this.deps.log.error(
      ctx.operationID,
      "e2ee SECURITY: the directory served an older key group than this device holds",
      {
        conversationID,
        generation: g,
        step: head.step,
        heldGeneration: newest,
        heldStep,
      },
    );
    this.deps.hostlog(
      "e2ee SECURITY %s: the directory served generation %d step %d, older than the generation %d step %d held here",
      conversationID,
      g,
      head.step,
      newest,
      heldStep,
    );
    return true;
  }

  async unreachable(conversationID: string, error: ImError): Promise<Result<Key>> {
    if (error.code !== undefined && NOT_A_MEMBER_CODES.has(error.code)) {
      this.deps.log.warn(
        "",
        "e2ee the directory no longer counts this device in the conversation; not sealing",
        {
          conversationID,
          error: error.text,
        },
      );
      return wrap(SYNCING_TEXT, error);
    }
    const key = await this.current(conversationID);
    if (!key) return wrap(SYNCING_TEXT, error);
    this.deps.log.warn("", "e2ee key group server unreachable; sealing at the key held", {
      conversationID,
      error: error.text,
    });
    return ok(key);
  }

  async found(
    ctx: Context,
    ref: E2EEGroupRef,
    g: number,
    devices: E2EEGroupMember[],
  ): Promise<Result<boolean>> {
    const packages = await this.keyPackages(ctx, devices);
    if (!packages.ok) return packages;
    const groupID = groupIDFor(ref.conversationID, g);
    const deleted = await this.engine.DeleteGroup(groupID);
    if (!deleted.ok) return deleted;
    const staged = await this.engine.StageFound(groupID, packages.value.packages);
    if (!staged.ok) return staged;
    return this.submit(ctx, ref, "found", { g, groupID }, 0, staged.value, {
      added: packages.value.added,
      removed: [],
    });
  }

  /** Commits the head's membership change: outcome 0 nothing to do, 1 accepted, 2 lost the race. */
  async change(
    ctx: Context,
    ref: E2EEGroupRef,
    key: Key,
    head: E2EEGroupHeadResp,
    add: E2EEGroupMember[],
  ): Promise<{ ok: true; outcome: 0 | 1 | 2 } | { ok: false; error: ImError; removalsDue: boolean }> {
    const members = await this.engine.Members(key.groupID);
    if (!members.ok) return { ok: false, error: members.error, removalsDue: head.remove.length > 0 };
    const removing = new Set(head.remove.map(memberKey));
    removing.delete(memberKey(this.self));
    const leaves: number[] = [];
    const removed = new Map<string, E2EEGroupMember>();
    for (const leaf of members.value) {
      const id = { userID: leaf.UserID, deviceID: leaf.DeviceID };
      if (!removing.has(memberKey(id))) continue;
      leaves.push(leaf.LeafIndex);
      removed.set(memberKey(id), id);
    }
    const removalsDue = leaves.length > 0;
    const packages = await this.keyPackages(ctx, add);
    if (!packages.ok && !removalsDue) return { ok: false, error: packages.error, removalsDue };
    const { packages: keyPackages, added } = packages.ok ? packages.value : { packages: [], added: [] };
    if (keyPackages.length === 0 && !removalsDue) return { ok: true, outcome: 0 };
    const staged = await this.engine.StageChange(key.groupID, keyPackages, leaves);
    if (!staged.ok) return { ok: false, error: staged.error, removalsDue };
    const declared = { added, removed: [...removed.values()] };
    const submitted = await this.submit(
      ctx,
      ref,
      "change",
      key,
      head.step,
      staged.value,
      declared,
      members.value,
    );
    if (!submitted.ok) return { ok: false, error: submitted.error, removalsDue };
    return { ok: true, outcome: submitted.value ? 1 : 2 };
  }

  /** One key package per device that has one; a device without is skipped for five minutes. */
  async keyPackages(
    ctx: Context,
    devices: E2EEGroupMember[],
  ): Promise<Result<{ packages: Uint8Array[]; added: E2EEGroupMember[] }>> {
    const start = this.deps.clock.now();
    const asked = devices.filter((device) => {
      if (memberKey(device) === memberKey(this.self)) return false;
      const since = this.noKeys.get(memberKey(device));
      return since === undefined || start - since >= NO_KEYS_MS;
    });
    const packages: Uint8Array[] = [];
    const added: E2EEGroupMember[] = [];
    for (let at = 0; at < asked.length; at += CONSUME_SLICE) {
      const slice = asked.slice(at, at + CONSUME_SLICE);
      const answer = await this.dir.consumeKeyPackages(ctx, { devices: slice });
      if (!answer.ok) return answer;
      // Only the devices asked for are taken, whatever else the answer lists.
      for (const device of slice) {
        const found = answer.value.get(device.userID)?.find((item) => item.deviceID === device.deviceID);
        if (!found || found.keyPackage.length === 0) {
          this.noKeys.set(memberKey(device), start);
          continue;
        }
        this.noKeys.delete(memberKey(device));
        packages.push(found.keyPackage);
        added.push(device);
      }
    }
    return ok({ packages, added });
  }

  /** Stores the staged change, then sends it; answers whether the directory took it. */
  async submit(
    ctx: Context,
    ref: E2EEGroupRef,
    kind: ChangeKind,
    key: Key,
    fromStep: number,
    staged: Staged,
    declared: Declared,
    members?: GroupMember[],
  ): Promise<Result<boolean>> {
    const conversationID = ref.conversationID;
    const change: StagedChange = { k: kind, g: key.g, f: fromStep, h: commitHash(staged.Commit) };
    this.store.stage(conversationID, change);
    this.forget(conversationID);
    const answer = await this.dir.groupChange(ctx, {
      ...ref,
      kind,
      generation: key.g,
      fromStep,
      commit: staged.Commit,
      welcome: staged.Welcome,
      groupInfo: staged.GroupInfo,
      added: declared.added,
      removed: declared.removed,
    });
    if (!answer.ok) {
      this.deps.log.warn(ctx.operationID, "e2ee key change unanswered; asking the log", {
        conversationID,
        kind,
        generation: key.g,
        step: fromStep,
        error: answer.error.text,
      });
      const settled = await this.settle(ctx, ref);
      return settled.ok ? settled : answer;
    }
    if (!answer.value.accepted) {
      await this.abandon(conversationID, key, change);
      return ok(false);
    }
    const accepted = await this.accept(ctx, conversationID, key, change, declared, members);
    if (!accepted.ok) return accepted;
    this.deps.log.info(ctx.operationID, "e2ee key change accepted", {
      conversationID,
      kind,
      generation: key.g,
      step: fromStep + 1,
      added: declared.added.length,
      removed: declared.removed.length,
    });
    return ok(true);
  }

  /**
   * Merges a change the directory accepted. A membership change of this device is checked against
   * what it declared, as a foreign one is.
   */
  async accept(
    ctx: Context,
    conversationID: string,
    key: Key,
    change: StagedChange,
    declared: Declared,
    members?: GroupMember[],
  ): Promise<Result<undefined>> {
    // The members as they stood before the change (read now unless the caller just read them).
    const before: GroupMember[] =
      change.k !== "change"
        ? []
        : (members ?? (await this.engine.Members(key.groupID).then((m) => (m.ok ? m.value : []))));
    const merged = await this.engine.MergeStaged(key.groupID);
    if (!merged.ok) {
      // A join that cannot be merged goes back to the copy it set aside, as a refused one does.
      if (change.k === "join") await this.abandon(conversationID, key, change);
      else {
        this.store.unstage(conversationID);
        this.store.leave(conversationID, key.g);
      }
      return wrap(CANNOT_FOLLOW_TEXT, merged.error);
    }
    this.moved(conversationID, key.g, merged.value, change.h, true);
    if (change.k !== "change") {
      this.store.enter(conversationID, key.g, merged.value);
      return ok(undefined);
    }
    this.store.unstage(conversationID);
    const after = await this.engine.Members(key.groupID);
    if (after.ok)
      await check(
        this,
        ctx,
        conversationID,
        { fromStep: change.f, submitter: this.self, ...declared },
        before,
        after.value,
      );
    return ok(undefined);
  }

  async abandon(conversationID: string, key: Key, change: StagedChange): Promise<void> {
    if (change.k !== "found") await this.engine.DiscardStaged(key.groupID);
    // A join gives back the copy it set aside; with none, its group goes as a founding's does.
    const pending = change.k === "join" ? await this.engine.HasStaged(key.groupID) : undefined;
    const restored = pending?.ok === true && !pending.value;
    if (change.k !== "change" && !restored) {
      await this.engine.DeleteGroup(key.groupID);
      this.store.leave(conversationID, key.g);
    }
    this.store.unstage(conversationID);
  }

  /** Resolves a change whose answer never came, from the log's record at its step. */
  async settle(ctx: Context, ref: E2EEGroupRef): Promise<Result<boolean>> {
    const conversationID = ref.conversationID;
    const staged = this.store.get(conversationID).s;
    if (!staged) return ok(false);
    const answer = await this.dir.groupChanges(ctx, {
      ...ref,
      generation: staged.g,
      fromStep: staged.f,
      limit: 1,
    });
    if (!answer.ok) return answer;
    const key = keyFor(conversationID, staged.g);
    const first: E2EEGroupChangeView | undefined = answer.value.changes[0];
    if (first && first.fromStep === staged.f && first.commitHash === staged.h) {
      const accepted = await this.accept(ctx, conversationID, key, staged, first);
      return accepted.ok ? ok(true) : accepted;
    }
    await this.abandon(conversationID, key, staged);
    return ok(false);
  }

  /** Encrypts under the key and writes the envelope (the redelivery form with a client message id). */
  async seal(
    key: Key,
    plaintext: Uint8Array,
    clientMsgID = "",
    contentType = 0,
  ): Promise<Result<Uint8Array>> {
    const payload = await this.engine.Encrypt(key.groupID, plaintext);
    if (!payload.ok) return payload;
    const step = await this.engine.Epoch(key.groupID);
    if (!step.ok) return step;
    const fingerprint = await this.engine.Fingerprint(key.groupID);
    if (!fingerprint.ok) return fingerprint;
    const seal = {
      generation: key.g,
      step: step.value,
      fingerprint: fingerprint.value,
      payload: payload.value,
    };
    return ok(encodeOrderedRedelivery(seal, clientMsgID, contentType));
  }

  /**
   * Checks the senders of opened messages (one members read per generation, one participants read, for
   * the check's life). The sender's user must be a participant of the conversation as this device's
   * records know it: a key group the server kept an outsider in (a removed member's fork, a join it let
   * through) gives no voice. The sender must have a leaf in the group as this device holds it now, and
   * in the newer generation it holds if any: a device removed at a later step cannot write on at the key
   * it kept, whatever step its envelope claims. The leaf must be a device its user registered, with that
   * key; a directory that cannot be asked leaves that part to the next check.
   */
  senders(ctx: Context, conversationID: string): SenderCheck {
    const read = new Map<number, Promise<GroupMember[] | undefined>>();
    const membersAt = (g: number) => {
      let got = read.get(g);
      if (!got) {
        got = this.engine.Members(groupIDFor(conversationID, g)).then((m) => (m.ok ? m.value : undefined));
        read.set(g, got);
      }
      return got;
    };
    const participants = this.deps.participants?.(ctx, conversationID);
    return async (g, sender) => {
      const identity = credentialIdentity(sender);
      if (identity === undefined) return "gone";
      const { userID, deviceID } = splitIdentity(identity);
      const held = this.store.get(conversationID).g ?? 0;
      let leaf: GroupMember | undefined;
      for (const at of held > g ? [g, held] : [g]) {
        const members = await membersAt(at);
        if (!members) continue;
        const found = members.find((member) => member.UserID === userID && member.DeviceID === deviceID);
        if (!found) {
          this.deps.log.warn(
            ctx.operationID,
            "e2ee refused a message from a device no longer in the key group",
            {
              conversationID,
              generation: at,
              device: `${userID}/${deviceID}`,
            },
          );
          return "gone";
        }
        leaf ??= found;
      }
      const outside = await outsidersOf(participants, [{ UserID: userID }]);
      if (outside && outside.length > 0) {
        await this.refuseSender(ctx, conversationID, g, userID, deviceID, "not a participant");
        return "outsider";
      }
      if (!leaf) return "member";
      const { strangers } = await this.devices.verify(ctx, [leaf]);
      if (strangers.length === 0) return "member";
      await this.refuseSender(ctx, conversationID, g, userID, deviceID, "not a registered device");
      return "unregistered";
    };
  }

  // A message from a device that may not write here: the conversation turns suspect, loudly.
  private async refuseSender(
    ctx: Context,
    conversationID: string,
    g: number,
    userID: string,
    deviceID: string,
    why: "not a participant" | "not a registered device",
  ): Promise<void> {
    const step = await this.epoch(groupIDFor(conversationID, g));
    this.markSuspect(conversationID, Math.max(step, 0));
    const what =
      why === "not a participant"
        ? "a user who is not in the conversation"
        : "a device not registered to its user";
    this.deps.log.error(ctx.operationID, `e2ee SECURITY: a message came from ${what}`, {
      conversationID,
      generation: g,
      step,
      device: `${userID}/${deviceID}`,
    });
    this.deps.hostlog(
      `e2ee SECURITY %s generation %d step %d: a message from %s/%s, ${why}`,
      conversationID,
      g,
      step,
      userID,
      deviceID,
    );
  }

  /**
   * Before sealing at a step for the first time: every leaf must belong to a participant (a miss
   * re-reads the participants once) and be a device its user registered. A stranger in the group
   * refuses the seal and marks the conversation suspect.
   */
  async verifyLeaves(
    ctx: Context,
    conversationID: string,
    key: Key,
    participants: Participants,
  ): Promise<Result<undefined>> {
    const step = await this.epoch(key.groupID);
    // Checked again whenever the step, the participants or the device lists moved.
    const who = await participantsKey(participants);
    const at = `${key.g}:${step}:${this.devices.version}:${who}`;
    if (this.verified.get(conversationID) === at) return ok(undefined);
    const members = await this.engine.Members(key.groupID);
    if (!members.ok) return members;
    // Participants that cannot be read at all leave every leaf unaccounted for.
    const outside = (await outsidersOf(participants, members.value)) ?? members.value;
    if (outside.length > 0) return this.refuseLeaves(ctx, conversationID, key, step, outside);
    // Every leaf must also be a device its user registered, with the key the directory holds.
    const registered = await this.devices.verify(ctx, members.value);
    if (registered.strangers.length > 0)
      return this.refuseLeaves(ctx, conversationID, key, step, registered.strangers, true);
    // Leaves that could not be looked up are looked up again at the next seal.
    if (!registered.unknown) this.verified.set(conversationID, at);
    return ok(undefined);
  }

  private refuseLeaves(
    ctx: Context,
    conversationID: string,
    key: Key,
    step: number,
    outside: GroupMember[],
    unregistered = false,
  ): Result<never> {
    this.markSuspect(conversationID, Math.max(step, 0));
    const names = outside.map((leaf) => `${leaf.UserID}/${leaf.DeviceID}`);
    const what = unregistered ? "a device not registered to its user" : "a device of a non-participant";
    this.deps.log.error(ctx.operationID, `e2ee SECURITY: the key group holds ${what}`, {
      conversationID,
      generation: key.g,
      step,
      devices: names,
    });
    this.deps.hostlog(
      unregistered
        ? "e2ee SECURITY %s generation %d step %d: the key group holds %s, not a registered device"
        : "e2ee SECURITY %s generation %d step %d: the key group holds %s, who is not in the conversation",
      conversationID,
      key.g,
      step,
      names.join(", "),
    );
    return failure(unregistered ? UNREGISTERED_DEVICE_TEXT : OUTSIDER_TEXT);
  }
}

export type ChangeRecord = Pick<E2EEGroupChangeView, "fromStep" | "submitter" | "added" | "removed">;
/** The leaves one change brought in. */
export interface Entered {
  record: ChangeRecord;
  leaves: GroupMember[];
}

const leafOf = (member: GroupMember) =>
  `${member.UserID}\u0000${member.DeviceID}\u0000${bytesToBase64(member.SignatureKey)}`;

/**
 * Whether a change did what its record declared, and added only devices their users registered; a
 * change that did not is kept but reported loudly. With `entered` the devices it brought in are
 * collected there for the caller to check once its replay is over; otherwise they are checked now.
 */
export async function check(
  kg: KeyGroups,
  ctx: Context,
  conversationID: string,
  record: ChangeRecord,
  before: GroupMember[],
  after: GroupMember[],
  entered?: Entered[],
): Promise<boolean> {
  if (before.length === 0 || after.length === 0) return true;
  const beforeLeaves = new Set(before.map(leafOf));
  const afterLeaves = new Set(after.map(leafOf));
  const added = after.filter((member) => !beforeLeaves.has(leafOf(member)));
  const left = before.filter((member) => !afterLeaves.has(leafOf(member)));
  // A device a change removes may have been revoked: its user's list is read again at its next leaf.
  const gone = [...left.map((leaf) => leaf.UserID), ...record.removed.map((device) => device.userID)];
  if (gone.length > 0) kg.devices.forget(new Set(gone));
  const declared = declaredAsDone(kg, ctx, conversationID, record, added, left);
  if (added.length === 0) return declared;
  const item = { record, leaves: added };
  if (entered) {
    entered.push(item);
    return declared;
  }
  return (await registeredOnly(kg, ctx, conversationID, [item], after)) && declared;
}

/** Whether the leaves that entered and left are the devices the record declared added and removed. */
function declaredAsDone(
  kg: KeyGroups,
  ctx: Context,
  conversationID: string,
  record: ChangeRecord,
  entered: GroupMember[],
  left: GroupMember[],
): boolean {
  const id = (member: GroupMember) => memberKey({ userID: member.UserID, deviceID: member.DeviceID });
  let added = entered.map(id);
  let removed = left.map(id);
  let declaredAdded = record.added.map(memberKey);
  let declaredRemoved = record.removed.map(memberKey);
  const both = new Set(declaredAdded.filter((item) => declaredRemoved.includes(item)));
  const keep = (ids: string[]) => ids.filter((item) => !both.has(item));
  [added, removed, declaredAdded, declaredRemoved] = [added, removed, declaredAdded, declaredRemoved].map(
    keep,
  ) as [string[], string[], string[], string[]];
  const same = (actual: string[], declared: string[]) =>
    actual.length === declared.length && actual.every((item) => declared.includes(item));
  if (same(added, declaredAdded) && same(removed, declaredRemoved)) return true;
  kg.markSuspect(conversationID, record.fromStep + 1);
  kg.deps.log.error(ctx.operationID, "e2ee SECURITY: a key change did not do what it declared", {
    conversationID,
    step: record.fromStep,
    submitter: `${record.submitter.userID}/${record.submitter.deviceID}`,
    declaredAdded: declaredAdded.length,
    declaredRemoved: declaredRemoved.length,
    added: added.length,
    removed: removed.length,
  });
  kg.deps.hostlog(
    "e2ee SECURITY %s step %d: the change by %s/%s did not do what it declared",
    conversationID,
    record.fromStep,
    record.submitter.userID,
    record.submitter.deviceID,
  );
  return false;
}

/**
 * The leaves changes brought in, as far as they are still in the group, must be devices of the
 * conversation's participants (as this device's records know them), registered with the directory for
 * their users with that key. A leaf of someone outside is flagged as an unregistered one is; sealing
 * then refuses the group until it is gone.
 */
export async function registeredOnly(
  kg: KeyGroups,
  ctx: Context,
  conversationID: string,
  entered: Entered[],
  members: GroupMember[],
): Promise<boolean> {
  const present = new Set(members.map(leafOf));
  const leaves = entered.flatMap((item) => item.leaves.filter((leaf) => present.has(leafOf(leaf))));
  if (leaves.length === 0) return true;
  const outside = new Set(
    ((await outsidersOf(kg.deps.participants?.(ctx, conversationID), leaves)) ?? []).map(leafOf),
  );
  const inside = leaves.filter((leaf) => !outside.has(leafOf(leaf)));
  const strangers = new Set((await kg.devices.verify(ctx, inside)).strangers.map(leafOf));
  let passed = true;
  for (const { record, leaves: brought } of entered) {
    const named = (among: Set<string>) =>
      brought
        .filter((leaf) => among.has(leafOf(leaf)))
        .map((member) => `${member.UserID}/${member.DeviceID}`);
    for (const [names, what, why] of [
      [named(outside), "a device of someone outside the conversation", "who is not in the conversation"],
      [named(strangers), "a device not registered to its user", "not a registered device"],
    ] as const) {
      if (names.length === 0) continue;
      passed = false;
      kg.markSuspect(conversationID, record.fromStep + 1);
      kg.deps.log.error(ctx.operationID, `e2ee SECURITY: a key change added ${what}`, {
        conversationID,
        step: record.fromStep,
        submitter: `${record.submitter.userID}/${record.submitter.deviceID}`,
        devices: names,
      });
      kg.deps.hostlog(
        `e2ee SECURITY %s step %d: the change by %s/%s added %s, ${why}`,
        conversationID,
        record.fromStep,
        record.submitter.userID,
        record.submitter.deviceID,
        names.join(", "),
      );
    }
  }
  return passed;
}

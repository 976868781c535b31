// Which conversations are end-to-end encrypted, as the core's hooks and the manager agree on it: the
// peer of a single chat, the group marker in a group's `ex`, the channel rule, the group context the
// hooks hand the manager, and the decision whether a message's media is sealed before its upload.
import type { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import { directPeer as DirectPeer } from "../records/index.ts";
import type { E2EEGroupHeadResp, E2EEGroupRef } from "./directory.ts";
import type { Engine } from "./engine.ts";
import type { Signal } from "./manager.ts";
import { compactJSON, jsonMembers, objectInByteOrder } from "../util/jsonMembers.ts";

/** The key of a group's `ex` object whose presence (whatever its value) marks the group encrypted. */
export const GROUP_MARKER_KEY = "zqE2EE";
/** Groups of more members than this (besides the sender) are never newly encrypted. */
export const MAX_NEW_GROUP_MEMBERS = 100;

export interface GroupContext {
  SelfIsOwner: boolean;
  /** Members in list order, the signed-in user left out. */
  MemberUserIDs: string[];
  OwnerUserID: string;
  /** Join times in milliseconds of every listed member, the signed-in user included. */
  JoinedAtMS: Record<string, number>;
  EncryptedMarker: boolean;
}

/** A directory head's verdict on whether this send may found a new key-group generation. */
export type FoundingRule = (head: E2EEGroupHeadResp) => boolean;

/**
 * What the hooks and the rules here need of the running manager's key groups: the manager's own
 * methods under the same names.
 */
export interface KeyGroups {
  readonly userID: string;
  readonly encrypt: boolean;
  readonly ready: Signal;
  readonly engine: Engine;
  /** The service loop's context once it runs. */
  readonly runCtx: Context | undefined;
  wasEncrypted(conversationID: string): Promise<boolean>;
  refFor(conversationID: string, peerUserID: string): E2EEGroupRef | undefined;
  /** Settles the key under the conversation's lock: true unless no group exists and none may be founded (then `dflt`). */
  ensureOrdered(ctx: Context, ref: E2EEGroupRef, rule: FoundingRule, dflt: boolean): Promise<boolean>;
  /** The conversation's current key group: its MLS group id, when the device holds one. */
  current(conversationID: string): Promise<{ groupID: Uint8Array } | undefined>;
  lock(conversationID: string): Promise<() => void>;
  /** Brings the key group up to the directory's head. */
  follow(ctx: Context, ref: E2EEGroupRef): Promise<ImError | undefined>;
}

// The peer of a single chat lives with the conversation ids; the encryption side knows it by this name.
export { DirectPeer };

type Parsed = { ok: true; value: Record<string, unknown> | null } | { ok: false; error: string };

// A group's ex as a JSON object: null stands for the JSON null, an error for anything not an object.
function parseEx(ex: string): Parsed {
  let value: unknown;
  try {
    value = JSON.parse(ex);
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
  if (value === null) return { ok: true, value: null };
  if (typeof value !== "object" || Array.isArray(value))
    return {
      ok: false,
      error: `json: cannot unmarshal ${Array.isArray(value) ? "array" : typeof value} into an object`,
    };
  return { ok: true, value: value as Record<string, unknown> };
}

const exObject = (ex: string): Record<string, unknown> | undefined => {
  if (ex === "") return undefined;
  const parsed = parseEx(ex);
  return parsed.ok && parsed.value ? parsed.value : undefined;
};

export function isZelquinChannel(ex: string): boolean {
  return exObject(ex)?.zelquin_type === "channel";
}

export function hasE2EEGroupMarker(ex: string): boolean {
  const object = exObject(ex);
  return object !== undefined && Object.hasOwn(object, GROUP_MARKER_KEY);
}

/**
 * The ex with the marker set to 1, written compactly with its keys in byte order; every other value
 * keeps its text (a number above 2^53 keeps its digits).
 */
export function exWithE2EEGroupMarker(ex: string): Result<string> {
  let members = new Map<string, string>();
  if (ex !== "") {
    const parsed = parseEx(ex);
    if (!parsed.ok)
      return {
        ok: false,
        error: ImError.plain(`group ex is not a JSON object, refusing to overwrite: ${parsed.error}`),
      };
    if (parsed.value) members = jsonMembers(ex) ?? members;
  }
  members.set(GROUP_MARKER_KEY, "1");
  return {
    ok: true,
    value: objectInByteOrder([...members].map(([key, value]) => [key, compactJSON(value)] as const)),
  };
}

export function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i++) if (a[i] !== b[i]) return (a[i] as number) - (b[i] as number);
  return a.length - b.length;
}

/** The local records the rules read, and the server call that writes a group's ex. */
export interface GroupRecords {
  readonly selfID: string;
  conversation(
    ctx: Context,
    conversationID: string,
  ): Promise<Result<{ conversationType: number; groupID: string } | undefined>>;
  group(ctx: Context, groupID: string): Promise<Result<{ ownerUserID: string; ex: string }>>;
  members(ctx: Context, groupID: string): Promise<Result<Array<{ userID: string; joinTime: number }>>>;
  /** Writes the group's ex on the server; the next read of the group carries it. */
  setGroupEx(ctx: Context, groupID: string, ex: string): Promise<ImError | undefined>;
  /** Brings the group's records to the server's (a failed read leaves them as they were). */
  sync?(ctx: Context, groupID: string): Promise<ImError | undefined>;
}

export async function e2eeGroupContext(
  records: GroupRecords,
  ctx: Context,
  groupID: string,
): Promise<GroupContext | undefined> {
  if (groupID === "") return undefined;
  const group = await records.group(ctx, groupID);
  if (!group.ok || isZelquinChannel(group.value.ex)) return undefined;
  const marker = hasE2EEGroupMarker(group.value.ex);
  const { ownerUserID } = group.value;
  const selfIsOwner = ownerUserID === records.selfID;
  const members = await records.members(ctx, groupID);
  if (!members.ok || members.value.length === 0) {
    // A marked group stays encrypted even when its members cannot be read.
    if (!marker) return undefined;
    return {
      SelfIsOwner: selfIsOwner,
      MemberUserIDs: [],
      OwnerUserID: ownerUserID,
      JoinedAtMS: {},
      EncryptedMarker: true,
    };
  }
  const joined: Record<string, number> = {};
  for (const member of members.value) joined[member.userID] = member.joinTime;
  return {
    SelfIsOwner: selfIsOwner,
    MemberUserIDs: members.value.map((member) => member.userID).filter((id) => id !== records.selfID),
    OwnerUserID: ownerUserID,
    JoinedAtMS: joined,
    EncryptedMarker: marker,
  };
}

const isGroupType = (type: number) => type === 2 || type === 3;

/**
 * The group context of a conversation; none for a single chat or an unreadable conversation. A group
 * conversation not stored yet (its first batch is being opened) is named by its id. `fresh` brings the
 * group's records to the server's first (a member added a moment ago may not be in them yet).
 */
export async function E2EEResolveGroup(
  records: GroupRecords,
  ctx: Context,
  conversationID: string,
  fresh = false,
): Promise<GroupContext | undefined> {
  const conversation = await records.conversation(ctx, conversationID);
  if (!conversation.ok) return undefined;
  const groupID =
    conversation.value?.groupID ?? (conversationID.startsWith("sg_") ? conversationID.slice(3) : "");
  if (fresh && groupID !== "") await records.sync?.(ctx, groupID);
  return e2eeGroupContext(records, ctx, groupID);
}

/** Writes the group marker into a group conversation's ex on the server (a channel is never marked). */
export async function E2EEMarkGroupEncrypted(
  records: GroupRecords,
  ctx: Context,
  conversationID: string,
): Promise<ImError | undefined> {
  const conversation = await records.conversation(ctx, conversationID);
  if (!conversation.ok) return conversation.error;
  if (!conversation.value || !isGroupType(conversation.value.conversationType)) return undefined;
  const { groupID } = conversation.value;
  const group = await records.group(ctx, groupID);
  if (!group.ok) return group.error;
  const { ex } = group.value;
  if (isZelquinChannel(ex) || hasE2EEGroupMarker(ex)) return undefined;
  const marked = exWithE2EEGroupMarker(ex);
  if (!marked.ok) return marked.error;
  return records.setGroupEx(ctx, groupID, marked.value);
}

/**
 * After an encrypted group send: the owner writes the marker when the group lacks it, as a task of its
 * own so the send never waits; a failure is only logged (the next send tries again).
 */
export function stampGroupEncrypted(
  mark: ((ctx: Context, conversationID: string) => Promise<ImError | undefined>) | undefined,
  log: Logger,
  ctx: Context,
  conversationID: string,
  group: GroupContext,
): Promise<void> | undefined {
  if (!mark || group.EncryptedMarker || !group.SelfIsOwner) return undefined;
  return mark(ctx, conversationID).then(
    (error) => {
      if (error)
        log.warn(ctx.operationID, "e2ee group marker stamp failed, reconcile will retry", {
          conversationID,
          error: error.text,
        });
    },
    (fault: unknown) =>
      log.warn(ctx.operationID, "e2ee group marker stamp failed, reconcile will retry", {
        conversationID,
        error: String(fault),
      }),
  );
}

/** A single chat may found a key group when it was encrypted before or the peer has a registered device. */
export const directFoundingRule =
  (peerUserID: string, before: boolean): FoundingRule =>
  (head) =>
    before || head.add.some((device) => device.userID === peerUserID);

/** A group may found one when it is known as encrypted or another member has a registered device. */
export const groupFoundingRule =
  (selfID: string, encrypted: boolean): FoundingRule =>
  (head) =>
    encrypted || head.add.some((device) => device.userID !== selfID);

/** Whether the media of a single-chat message is sealed before its upload. */
export async function EnsureEncryptedMedia(
  keys: KeyGroups,
  ctx: Context,
  conversationID: string,
  peerUserID: string,
): Promise<boolean> {
  const before = await keys.wasEncrypted(conversationID);
  const peer = peerUserID || DirectPeer(conversationID, keys.userID);
  const ref = keys.refFor(conversationID, peer);
  if (!ref) return before;
  if (!before && !keys.encrypt) return false;
  return keys.ensureOrdered(ctx, ref, directFoundingRule(peer, before), before);
}

/** Whether the media of a group message is sealed: a marked group always, a new one only as its owner founds it. */
export async function EnsureEncryptedGroupMedia(
  keys: KeyGroups,
  ctx: Context,
  conversationID: string,
  group: GroupContext,
): Promise<boolean> {
  const before = group.EncryptedMarker || (await keys.wasEncrypted(conversationID));
  const ref = keys.refFor(conversationID, "");
  if (!ref) return before;
  const founds =
    before ||
    (keys.encrypt &&
      group.SelfIsOwner &&
      group.MemberUserIDs.length >= 1 &&
      group.MemberUserIDs.length <= MAX_NEW_GROUP_MEMBERS);
  if (!founds) return false;
  return keys.ensureOrdered(ctx, ref, groupFoundingRule(keys.userID, before), before);
}

/** Whether the conversation is encrypted on this device; the group marker alone does not make it so. */
export function Encrypted(keys: KeyGroups, conversationID: string): Promise<boolean> {
  return keys.wasEncrypted(conversationID);
}

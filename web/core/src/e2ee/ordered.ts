// The ordered message path: sealing outgoing messages under the conversation's key group and opening
// received batches, with the sent cache for this device's own messages and the legacy reader for the
// version-1 envelopes of older peers. Every key-group step runs under the conversation's mutex.
import type { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import type { MsgData } from "../connection/messages.ts";
import { bytesToHex } from "../util/hex.ts";
import {
  decodeEnvelope,
  groupIDFor,
  NO_COPY_TEXT,
  openKeyGroupPayload,
  openKeyGroupPayloads,
  type OpenedPayload,
  OTHER_GROUP_TEXT,
  senderUserID,
  type Envelope,
} from "./envelope.ts";
import { BEHIND, fetchFor, HELD, leaveForks, NEVER, NOT_HELD, reach } from "./keyGroups/catchUp.ts";
import { sealKey } from "./keyGroups/sealKey.ts";
import {
  NONE_TO_FOUND_TEXT,
  SYNCING_TEXT,
  type FoundingRule,
  type Key,
  type Participants,
  type SealScope,
  type SenderCheck,
} from "./keyGroups/keyGroups.ts";
import {
  directFoundingRule,
  groupFoundingRule,
  MAX_NEW_GROUP_MEMBERS,
  stampGroupEncrypted,
  type GroupContext,
} from "./conversations.ts";
import type { E2EEGroupRef } from "./directory.ts";
import type { Manager } from "./manager.ts";
import { ENCRYPTABLE } from "./lifecycle.ts";
import {
  HIDDEN_PLACEHOLDER,
  hideCarrier,
  lockedContent,
  lockStateOf,
  UNREADABLE_CONTENT,
  type LockState,
} from "./placeholders.ts";

export { hideCarrier, lockedContent, type LockState };
const encode = (text: string) => new TextEncoder().encode(text);

export const ENCRYPTION_FAILED_TEXT = "e2ee: conversation is encrypted but encryption failed";
export const WELCOME_WAIT_MS = 3_000;
export const FETCH_LIMIT_MS = 5_000;
export const RECENT_MS = 600_000;
export const UNAVAILABLE_AFTER_MS = 2_592_000_000;
/** The directory's answer to a user outside the group. */
export const NOT_IN_GROUP_CODE = 1205;
/** How long a send in a group waits for this device's registration before asking the directory. */
export const REGISTER_WAIT_MS = 10_000;
/** The rewriter's answer when the redelivery's sender may not rewrite the row. */
export const REFUSED = "refused";

/** Content that rewrites a message stored earlier. */
export interface RecoveredMessage {
  ClientMsgID: string;
  ContentType: number; // 0 keeps the stored type
  Content: Uint8Array;
  Carrier: string;
  Sender: string;
  /**
   * Sent again by its author: it never fills a row locked "joined" or sent before this user joined
   * (`JoinedAt`, set when it is applied; 0 when unknown).
   */
  Redelivery?: boolean;
  JoinedAt?: number;
}

/** Writes the locked placeholder of a state into a message that could not be opened. */
export function showLocked(
  m: Manager,
  conversationID: string,
  message: MsgData,
  envelope: Envelope,
  state: LockState,
): void {
  reportUnreadable(
    m,
    conversationID,
    message.seq,
    message.sendID === m.userID,
    envelope.Payload.length,
    envelope.Redeliver,
  );
  if (state === "syncing") rememberPending(m, conversationID, message, envelope);
  if (envelope.Redeliver !== "") {
    hideCarrier(message);
    return;
  }
  message.contentType = 101;
  message.content = lockedContent(state);
}

/** Keeps an unopened message's envelope (as received) so a later pass can open it. */
export function rememberPending(m: Manager, conversationID: string, message: MsgData, env: Envelope): void {
  if (env.Payload.length === 0) return;
  m.pendingMsgs.add(
    conversationID,
    message.clientMsgID,
    message.sendID,
    message.contentType,
    message.status,
    message.sendTime,
    message.content,
  );
}

/** The host log line of an unreadable message: three per conversation, then one "has more", then none. */
export function reportUnreadable(
  m: Manager,
  conversationID: string,
  seq: number,
  own: boolean,
  payloadLength: number,
  redelivered: string,
): void {
  const n = m.unreadableSeen.get(conversationID) ?? 0;
  m.unreadableSeen.set(conversationID, n + 1);
  if (n < 3)
    m.deps.hostlog(
      "e2ee %s seq=%d own=%v payload=%d redeliver=%q could not be opened",
      conversationID,
      seq,
      own,
      payloadLength,
      redelivered,
    );
  else if (n === 3)
    m.deps.hostlog("e2ee %s has more messages it cannot open; not logging each one", conversationID);
}

/** Removes what a recovered message settles: its want and pending entry, and its carrier's entry. */
export function settled(m: Manager, conversationID: string, item: RecoveredMessage): void {
  m.serving.readable(conversationID, item.ClientMsgID);
  m.resends.remove(conversationID, item.ClientMsgID);
  m.pendingMsgs.remove(conversationID, item.ClientMsgID);
  if (item.Carrier !== "") m.pendingMsgs.remove(conversationID, item.Carrier);
}

/** A redelivery's content type: only an encryptable type is taken; 0 keeps the stored one. */
export function redeliveredType(m: Manager, conversationID: string, env: Envelope): number {
  const type =
    env.RedeliverType !== 0 ? env.RedeliverType : (m.pendingMsgs.get(conversationID, env.Redeliver)?.k ?? 0);
  return ENCRYPTABLE.has(type) ? type : 0;
}

const failure = (text: string): Result<never> => ({ ok: false, error: ImError.plain(text) });
const isEncryptedType = (message: MsgData) =>
  message.contentType >= 101 &&
  message.contentType <= 999 &&
  message.sessionType >= 1 &&
  message.sessionType <= 3;

/** The key group or a version-1 session group ever held here; any entered generation counts. */
export async function wasEncrypted(m: Manager, conversationID: string): Promise<boolean> {
  const state = m.keyGroups.store.get(conversationID);
  if ((state.g ?? 0) > 0 || Object.keys(state.j ?? {}).length > 0) return true;
  return m.engine.HasGroup(encode(conversationID));
}

type Sent = Result<{ content: Uint8Array; encrypted: boolean }>;
const clear = (content: Uint8Array): Sent => ({ ok: true, value: { content, encrypted: false } });

export async function encryptDirectOrdered(
  m: Manager,
  ctx: Context,
  conversationID: string,
  peerUserID: string,
  clientMsgID: string,
  contentType: number,
  content: Uint8Array,
): Promise<Sent> {
  const ref = m.keyGroups.refFor(conversationID, peerUserID);
  // The peer must be the one the conversation id names: the id decides who reads.
  if (!ref || m.keyGroups.refFor(conversationID)?.peerUserID !== ref.peerUserID)
    return failure(ENCRYPTION_FAILED_TEXT);
  const was = await wasEncrypted(m, conversationID);
  if (!was && !m.encrypt) return clear(content);
  const peer = ref.peerUserID as string;
  const scope: SealScope = {
    rule: directFoundingRule(peer, was),
    participants: participantsOf(m, ctx, ref),
  };
  const sealed = await sealOrdered(m, ctx, ref, scope, clientMsgID, contentType, content);
  if (!sealed.ok) return sealed.error.text === NONE_TO_FOUND_TEXT ? clear(content) : sealed;
  return { ok: true, value: { content: sealed.value, encrypted: true } };
}

export async function encryptGroupOrdered(
  m: Manager,
  ctx: Context,
  conversationID: string,
  group: GroupContext,
  clientMsgID: string,
  contentType: number,
  content: Uint8Array,
): Promise<Sent> {
  const ref = m.keyGroups.refFor(conversationID);
  const was = await wasEncrypted(m, conversationID);
  let marker = group.EncryptedMarker || was;
  if (!ref) return marker ? failure(ENCRYPTION_FAILED_TEXT) : clear(content);
  const members = group.MemberUserIDs.length;
  if (!marker && !(m.encrypt && group.SelfIsOwner && members >= 1 && members <= MAX_NEW_GROUP_MEMBERS)) {
    // Without a key or a marker, the directory is asked first: a record stripped of its marker must
    // not make a device that cannot know yet send in clear.
    const exists = await keyGroupExists(m, ctx, ref, group);
    if (!exists.ok) return failure(`${ENCRYPTION_FAILED_TEXT}: ${exists.error.text}`);
    if (!exists.value) return clear(content);
    marker = true;
  }
  if (marker && !m.encrypt && !was) return failure(ENCRYPTION_FAILED_TEXT);
  const scope: SealScope = {
    rule: groupFoundingRule(m.userID, marker),
    participants: participantsOf(m, ctx, ref, group),
  };
  const sealed = await sealOrdered(m, ctx, ref, scope, clientMsgID, contentType, content);
  if (!sealed.ok) {
    if (sealed.error.text !== NONE_TO_FOUND_TEXT) return sealed;
    return marker ? failure(ENCRYPTION_FAILED_TEXT) : clear(content);
  }
  void stampGroupEncrypted(m.hooks.markGroup, m.deps.log, ctx, conversationID, group);
  return { ok: true, value: { content: sealed.value, encrypted: true } };
}

/**
 * Whether the directory keeps a key group for a group this device holds no key of (a dead one
 * counts). A "none" is remembered for the group's records as given, until they or a directory notice
 * about the conversation change. A device still registering is waited for a while first.
 */
async function keyGroupExists(
  m: Manager,
  ctx: Context,
  ref: E2EEGroupRef,
  group: GroupContext,
): Promise<Result<boolean>> {
  const records = JSON.stringify([[...group.MemberUserIDs].sort(), group.OwnerUserID, group.EncryptedMarker]);
  if (m.noKeyGroup.get(ref.conversationID) === records) return { ok: true, value: false };
  if (!m.ready.isClosed) {
    const [limit, cancel] = ctx.withTimeout(m.deps.clock, REGISTER_WAIT_MS);
    await Promise.race([m.ready.closed, new Promise<void>((resolve) => limit.onDone(() => resolve()))]);
    cancel();
  }
  if (!m.ready.isClosed) return failure("e2ee: this device is not registered yet");
  const head = await m.dir.groupHead(ctx, ref);
  // A directory that does not count this user in the group keeps no key group it could read.
  if (!head.ok && head.error.code !== NOT_IN_GROUP_CODE) return head;
  if (head.ok && head.value.exists) return { ok: true, value: true };
  m.noKeyGroup.set(ref.conversationID, records);
  return { ok: true, value: false };
}

/** The group resolver's answer, read defensively (it comes from the IM core's records). */
export async function resolveGroup(
  m: Manager,
  ctx: Context,
  conversationID: string,
  fresh = false,
): Promise<GroupContext | undefined> {
  const got = (await m.hooks.resolveGroup?.(ctx, conversationID, fresh)) as Partial<GroupContext> | undefined;
  if (typeof got !== "object" || got === null || !Array.isArray(got.MemberUserIDs)) return undefined;
  return {
    SelfIsOwner: got.SelfIsOwner === true,
    MemberUserIDs: got.MemberUserIDs.filter((id): id is string => typeof id === "string"),
    OwnerUserID: typeof got.OwnerUserID === "string" ? got.OwnerUserID : "",
    JoinedAtMS: typeof got.JoinedAtMS === "object" && got.JoinedAtMS !== null ? got.JoinedAtMS : {},
    EncryptedMarker: got.EncryptedMarker === true,
  };
}

/**
 * Who may hold a conversation's key: self and the peer of a direct chat; self, the owner and the members
 * of a group (the context given first; on a refresh the group's records are brought to the server's and
 * read again).
 */
export function participantsOf(
  m: Manager,
  ctx: Context,
  ref: E2EEGroupRef,
  group?: GroupContext,
): Participants {
  const peer = ref.peerUserID;
  if (peer) return async () => new Set([m.userID, peer]);
  // Without a context given, the resolver is read once for every plain read of this scope.
  let first: Promise<GroupContext | undefined> | undefined;
  return async (refresh) => {
    const context = refresh
      ? await resolveGroup(m, ctx, ref.conversationID, true)
      : (group ?? (await (first ??= resolveGroup(m, ctx, ref.conversationID))));
    if (!context) return undefined;
    const users = new Set([m.userID, ...context.MemberUserIDs]);
    if (context.OwnerUserID !== "") users.add(context.OwnerUserID);
    return users;
  };
}

/**
 * The key to seal with, once every leaf of its group is a registered device of one of `participants`
 * (the scope's own by default; the caller holds the conversation's mutex).
 */
export async function trustedKey(
  m: Manager,
  ctx: Context,
  ref: E2EEGroupRef,
  scope: SealScope,
  participants: Participants | undefined = scope.participants,
): Promise<Result<Key>> {
  const kg = m.keyGroups;
  const key = await sealKey(kg, ctx, ref, scope);
  if (!key.ok || !participants) return key;
  const verified = await kg.verifyLeaves(ctx, ref.conversationID, key.value, participants);
  return verified.ok ? key : verified;
}

export async function sealOrdered(
  m: Manager,
  ctx: Context,
  ref: E2EEGroupRef,
  scope: SealScope,
  clientMsgID: string,
  contentType: number,
  content: Uint8Array,
): Promise<Result<Uint8Array>> {
  const kg = m.keyGroups;
  const conversationID = ref.conversationID;
  return kg.locked(conversationID, async () => {
    const keyed = () => trustedKey(m, ctx, ref, scope);
    let key = await keyed();
    if (!key.ok) return key;
    let sealed = await kg.seal(key.value, content);
    if (!sealed.ok && sealed.error.text.includes("evicted")) {
      kg.store.leave(conversationID, key.value.g);
      kg.forget(conversationID);
      key = await keyed();
      if (!key.ok) return key;
      sealed = await kg.seal(key.value, content);
    }
    if (!sealed.ok) {
      m.deps.log.warn(ctx.operationID, "e2ee seal failed", { conversationID, error: sealed.error.text });
      return failure(`${ENCRYPTION_FAILED_TEXT}: ${sealed.error.text}`);
    }
    m.sent.remember(conversationID, clientMsgID, contentType, content);
    // A change made for this send may have brought in a device a request waits for.
    await m.servedIfInKey(conversationID);
    return sealed;
  });
}

/**
 * Commits a revoked device's removal in every key group this device holds it in, each as a send would
 * (the directory's head now lists it to remove): a peer's key stays fresh for a few seconds after it
 * last read the head, and only a change at the head (which the directory announces to every
 * participant) ends that at once. Answers the first conversation's failure; the others are still tried.
 */
export async function removeRevoked(
  m: Manager,
  ctx: Context,
  device: { userID: string; deviceID: string },
): Promise<ImError | undefined> {
  const kg = m.keyGroups;
  const holds = async (key: Key) => {
    const members = await m.engine.Members(key.groupID);
    return (
      !members.ok ||
      members.value.some((leaf) => leaf.UserID === device.userID && leaf.DeviceID === device.deviceID)
    );
  };
  let first: ImError | undefined;
  for (const conversationID of kg.store.conversations()) {
    const ref = kg.refFor(conversationID);
    const held = await kg.current(conversationID);
    if (!ref || !held || !(await holds(held))) continue;
    const failed = await kg.locked(conversationID, async () => {
      kg.forget(conversationID);
      const key = await sealKey(kg, ctx, ref, { participants: participantsOf(m, ctx, ref) });
      if (!key.ok) return key.error;
      if (!(await holds(key.value))) return undefined;
      return ImError.plain(`${SYNCING_TEXT}: the revoked device's removal could not be committed`);
    });
    if (!failed) continue;
    m.deps.log.warn(ctx.operationID, "e2ee a revoked device is still in a key group", {
      conversationID,
      error: failed.text,
    });
    first ??= failed;
  }
  return first;
}

/** Under the conversation's mutex: whether a send here would be encrypted (the media decision). */
export async function ensureOrdered(
  m: Manager,
  ctx: Context,
  ref: E2EEGroupRef,
  rule: FoundingRule,
  otherwise: boolean,
): Promise<boolean> {
  const scope = { rule, participants: participantsOf(m, ctx, ref) };
  const key = await m.keyGroups.locked(ref.conversationID, () => sealKey(m.keyGroups, ctx, ref, scope));
  return key.ok || key.error.text !== NONE_TO_FOUND_TEXT ? true : otherwise;
}

interface Sealed {
  v: MsgData;
  env: Envelope;
}

/** Opens what it can of one conversation's received batch, in place; the rest is shown locked. */
export async function decryptBatchOrdered(
  m: Manager,
  ctx: Context,
  conversationID: string,
  messages: MsgData[],
): Promise<void> {
  await awaitWelcomes(m, ctx);
  const index = new Map<string, MsgData>();
  for (const message of messages) if (message.clientMsgID !== "") index.set(message.clientMsgID, message);
  const ordered: Sealed[] = [];
  const legacy: Sealed[] = [];
  for (const message of messages) {
    if (!isEncryptedType(message)) continue;
    const env = decodeEnvelope(message.content);
    if (!env) continue;
    const own = message.sendID === m.userID;
    if (own && env.Redeliver !== "" && m.sent.has(conversationID, env.Redeliver)) {
      hideCarrier(message);
      continue;
    }
    if (own && env.Redeliver === "" && env.Payload.length > 0) {
      const cached = m.sent.lookup(conversationID, message.clientMsgID, message.contentType);
      if (cached) {
        message.content = cached;
        continue;
      }
    }
    (env.Version === 2 ? ordered : legacy).push({ v: message, env });
  }
  const recovered: RecoveredMessage[] = [];
  for (const item of legacy) {
    const got = await openLegacy(m, ctx, conversationID, item);
    if (got) recovered.push(got);
  }
  recovered.push(...(await openSealed(m, ctx, conversationID, ordered)));
  await restore(m, ctx, conversationID, recovered, index);
  m.pendingMsgs.flush();
  m.resends.flush();
}

/** Waits, once, until the manager first asked for waiting Welcomes (at most 3 s). */
export async function awaitWelcomes(m: Manager, ctx: Context): Promise<void> {
  if (m.welcomed.isClosed) return;
  const [limit, cancel] = ctx.withTimeout(m.deps.clock, WELCOME_WAIT_MS);
  await Promise.race([m.welcomed.closed, new Promise<void>((resolve) => limit.onDone(() => resolve()))]);
  cancel();
}

async function openSealed(
  m: Manager,
  ctx: Context,
  conversationID: string,
  list: Sealed[],
): Promise<RecoveredMessage[]> {
  if (list.length === 0) return [];
  const need = new Map<number, number>();
  for (const { env } of list) need.set(env.G, Math.max(need.get(env.G) ?? 0, env.E));
  const ref = m.keyGroups.refFor(conversationID);
  const joinTime = lazyJoinTime(m, ctx, conversationID);
  const recovered: RecoveredMessage[] = [];
  let kick = false;
  await m.keyGroups.locked(conversationID, async () => {
    const fetched = await fetchNeeded(m, ctx, conversationID, ref, need);
    const payloads = await openKeyGroupPayloads(
      m.engine,
      conversationID,
      list.map(({ env }) => env),
    );
    const senders = m.keyGroups.senders(ctx, conversationID);
    for (const [at, { v, env }] of list.entries()) {
      const opened = await openOne(m, ctx, conversationID, env, v.sendID, payloads[at], senders);
      if (opened === "forged") {
        showLocked(m, conversationID, v, env, "unavailable");
        continue;
      }
      if (opened) {
        // Its author writes at this device's key: what it could not serve here before is asked for now.
        if (m.resends.waitsOn(conversationID, v.sendID) && (await sameStep(m, conversationID, env)))
          kick = true;
        const got = openedOrdered(m, ctx, conversationID, v, env, opened);
        if (got) recovered.push(got);
        continue;
      }
      if (v.sendID === m.userID && env.Redeliver !== "") {
        hideCarrier(v);
        continue;
      }
      const [state, wantsKick] = await classify(m, conversationID, env, fetched, v, joinTime);
      if (wantsKick || state === "resend") kick = true;
      showLocked(m, conversationID, v, env, state);
    }
    if (ref && (await leaveForks(m.keyGroups, ctx, ref))) kick = true;
  });
  if (kick) m.kick(conversationID);
  return recovered;
}

/** Whether the envelope was sealed at the step this device's copy stands at. */
async function sameStep(m: Manager, conversationID: string, env: Envelope): Promise<boolean> {
  const here = await m.keyGroups.place(conversationID);
  return here?.g === env.G && here.step === env.E;
}

/** This user's join time in the group (0 for a direct chat or when unknown), read at most once. */
export function lazyJoinTime(m: Manager, ctx: Context, conversationID: string): () => Promise<number> {
  let read: Promise<number> | undefined;
  return () =>
    (read ??= conversationID.startsWith("si_")
      ? Promise.resolve(0)
      : resolveGroup(m, ctx, conversationID).then((group) => group?.JoinedAtMS[m.userID] ?? 0));
}

/**
 * Fetches what each generation needs, at most 5 s each. When the caller's own deadline would pass
 * first (a sync batch hands over within its limit), nothing more is fetched and the rest classify as
 * they stand.
 */
export async function fetchNeeded(
  m: Manager,
  ctx: Context,
  conversationID: string,
  ref: E2EEGroupRef | undefined,
  need: Map<number, number>,
): Promise<Set<number>> {
  const fetched = new Set<number>();
  const { clock } = m.deps;
  for (const [g, step] of need) {
    const reached = await reach(m.keyGroups, conversationID, g, step);
    if (reached === HELD || reached === NEVER) {
      fetched.add(g);
      continue;
    }
    if (!ref || !m.ready.isClosed) continue;
    if (ctx.deadline !== undefined && clock.now() + FETCH_LIMIT_MS > ctx.deadline) continue;
    const [limited, cancel] = ctx.withTimeout(clock, FETCH_LIMIT_MS);
    if (await fetchFor(m.keyGroups, limited, ref, g, step)) fetched.add(g);
    cancel();
  }
  return fetched;
}

/**
 * Opens one version-2 payload (or takes what a batch already opened of it); "forged" when the key
 * group's sender is not the message's author, or not a device that may write in the group now.
 */
export async function openOne(
  m: Manager,
  ctx: Context,
  conversationID: string,
  env: Envelope,
  author: string,
  payload?: OpenedPayload,
  senders: SenderCheck = m.keyGroups.senders(ctx, conversationID),
): Promise<Uint8Array | "forged" | undefined> {
  const opened = payload ?? (await openKeyGroupPayload(m.engine, conversationID, env));
  const { log, hostlog } = m.deps;
  if (opened.ok) {
    const sender = senderUserID(opened.value.sender);
    if (sender !== undefined && sender === author)
      return (await senders(env.G, opened.value.sender)) === "member" ? opened.value.plaintext : "forged";
    log.error(ctx.operationID, "e2ee refused a message whose key-group sender is not its author", {
      conversationID,
      author,
      keySender: sender ?? "",
    });
    return "forged";
  }
  const text = opened.error.text;
  if (text === NO_COPY_TEXT) return undefined;
  if (text.startsWith(OTHER_GROUP_TEXT)) {
    log.warn(ctx.operationID, "e2ee refused a payload for another group", { conversationID });
    return undefined;
  }
  const groupID = groupIDFor(conversationID, env.G);
  const epoch = await m.engine.Epoch(groupID);
  const fingerprint = await m.engine.Fingerprint(groupID);
  if (epoch.ok && fingerprint.ok && epoch.value === env.E) {
    const ours = bytesToHex(fingerprint.value);
    const theirs = bytesToHex(env.FP);
    if (ours !== theirs) {
      log.error(ctx.operationID, "e2ee two different keys under one key number", {
        conversationID,
        generation: env.G,
        step: env.E,
        theirs,
        ours,
      });
      hostlog("e2ee %s: two keys at generation %d step %d", conversationID, env.G, env.E);
      m.keyGroups.sawOtherKey(conversationID, env.G, env.E);
    }
  }
  return undefined;
}

function openedOrdered(
  m: Manager,
  ctx: Context,
  conversationID: string,
  message: MsgData,
  env: Envelope,
  plaintext: Uint8Array,
): RecoveredMessage | undefined {
  if (env.Redeliver === "") {
    message.content = plaintext;
    return undefined;
  }
  hideCarrier(message);
  const contentType = redeliveredType(m, conversationID, env);
  m.deps.log.info(ctx.operationID, "e2ee received a message sent again", {
    conversationID,
    clientMsgID: env.Redeliver,
    contentType,
  });
  return {
    ClientMsgID: env.Redeliver,
    ContentType: contentType,
    Content: plaintext,
    Carrier: "",
    Sender: message.sendID,
    Redelivery: true,
  };
}

/** Why a message cannot be opened, and whether to ask for a sync of the conversation. */
export async function classify(
  m: Manager,
  conversationID: string,
  env: Envelope,
  fetched: Set<number>,
  message: Pick<MsgData, "sendID" | "sendTime" | "clientMsgID">,
  joinTime: () => Promise<number>,
): Promise<[LockState, boolean]> {
  const reached = await reach(m.keyGroups, conversationID, env.G, env.E);
  const now = m.deps.clock.now();
  const sent = message.sendTime;
  const recent = sent > 0 && now - sent < RECENT_MS;
  if (reached === BEHIND && !fetched.has(env.G)) return ["syncing", false];
  if (reached === NOT_HELD && !fetched.has(env.G)) return ["syncing", recent];
  const kick = reached === NOT_HELD ? recent : false;
  // A redelivery that does not open here served nothing: its want is filed again at the next sync.
  // Sealed before where this device stands (its author answered an older request), that sync is asked
  // for at once; otherwise (its author on a copy this one cannot read) a while later, or as soon as the
  // author is seen at this device's key.
  if (env.Redeliver !== "") {
    const here = await m.keyGroups.place(conversationID);
    const again = m.resends.unopened(conversationID, env.Redeliver, { g: env.G, step: env.E }, here);
    if (again === "later") m.retryLater(conversationID);
    return ["unavailable", kick || again === "now"];
  }
  const joined = await joinTime();
  if (joined > 0 && sent > 0 && sent < joined) return ["joined", kick];
  if (message.clientMsgID === "" || message.sendID === "") return ["unavailable", kick];
  if (sent > 0 && now - sent > UNAVAILABLE_AFTER_MS) return ["unavailable", kick];
  m.resends.want(conversationID, message.clientMsgID, message.sendID, sent);
  return ["resend", kick];
}

/** Version-1 envelopes of older peers, under the session group named by the conversation id. */
async function openLegacy(
  m: Manager,
  ctx: Context,
  conversationID: string,
  { v, env }: Sealed,
): Promise<RecoveredMessage | undefined> {
  const release = await m.groupMu.lock();
  try {
    const groupID = encode(conversationID);
    const held = await m.engine.HasGroup(groupID);
    if (env.Request || env.Payload.length === 0) {
      if (env.Commit.length > 0 && held) await m.engine.Process(env.Commit);
      hideCarrier(v);
      return undefined;
    }
    let joinedNow = false;
    if (!held && env.Welcome.length > 0)
      joinedNow = (await m.engine.JoinFromWelcome(env.Welcome, groupID)).ok;
    if (env.Commit.length > 0) await m.engine.Process(env.Commit);
    let processed = await m.engine.Process(env.Payload);
    if (
      !processed.ok &&
      !joinedNow &&
      env.Welcome.length > 0 &&
      (await m.engine.JoinFromWelcome(env.Welcome, groupID)).ok
    )
      processed = await m.engine.Process(env.Payload);
    const sameGroup = processed.ok && new TextDecoder().decode(processed.value.GroupID) === conversationID;
    if (processed.ok && processed.value.Kind === 1 && sameGroup) {
      if (senderUserID(processed.value.Sender) !== v.sendID) {
        m.deps.log.error(ctx.operationID, "e2ee refused a message whose key-group sender is not its author", {
          conversationID,
          author: v.sendID,
        });
        showLocked(m, conversationID, v, env, "unavailable");
        return undefined;
      }
      if (env.Redeliver === "") {
        v.content = processed.value.Plaintext;
        return undefined;
      }
      hideCarrier(v);
      return {
        ClientMsgID: env.Redeliver,
        ContentType: redeliveredType(m, conversationID, env),
        Content: processed.value.Plaintext,
        Carrier: "",
        Sender: v.sendID,
        Redelivery: true,
      };
    }
    reportUnreadable(m, conversationID, v.seq, v.sendID === m.userID, env.Payload.length, env.Redeliver);
    rememberPending(m, conversationID, v, env);
    if (env.Redeliver !== "") hideCarrier(v);
    else {
      v.contentType = 101;
      v.content = encode(UNREADABLE_CONTENT);
    }
    return undefined;
  } finally {
    release();
  }
}

/** Applies recovered content: in place when its message is in the batch, else through the rewriter. */
export async function restore(
  m: Manager,
  ctx: Context,
  conversationID: string,
  recovered: RecoveredMessage[],
  index: Map<string, MsgData>,
): Promise<void> {
  const joinTime = lazyJoinTime(m, ctx, conversationID);
  for (const item of recovered) {
    if (item.Redelivery) item.JoinedAt = await joinTime();
    const message = index.get(item.ClientMsgID);
    if (!message) {
      await write(m, ctx, conversationID, item);
      continue;
    }
    if (item.Redelivery && beforeJoining(message.content, message.sendTime, item.JoinedAt ?? 0)) {
      m.deps.log.warn(ctx.operationID, BEFORE_JOINING_REFUSED, {
        conversationID,
        clientMsgID: item.ClientMsgID,
      });
      continue;
    }
    if (item.Sender !== "" && item.Sender !== message.sendID && item.Sender !== m.userID) {
      m.deps.log.warn(
        ctx.operationID,
        "e2ee ignored a redelivery from a device that neither wrote the message nor belongs to this account",
        { conversationID, clientMsgID: item.ClientMsgID, sender: item.Sender },
      );
      continue;
    }
    if (message.status === 4 && new TextDecoder().decode(message.content) === HIDDEN_PLACEHOLDER)
      message.status = 2;
    message.content = item.Content;
    if (item.ContentType !== 0) message.contentType = item.ContentType;
    settled(m, conversationID, item);
    m.deps.log.info(ctx.operationID, "e2ee restored a message within its own batch", {
      conversationID,
      clientMsgID: item.ClientMsgID,
    });
  }
}

/** Whether a row was sent before this user joined: locked so, or sent before the join time. */
export const beforeJoining = (content: Uint8Array | string, sentAt: number, joinedAt: number) =>
  lockStateOf(content) === "joined" || (joinedAt > 0 && sentAt > 0 && sentAt < joinedAt);

export const BEFORE_JOINING_REFUSED = "e2ee refused a redelivery of a message sent before this user joined";

/** Hands recovered content to the message rewriter; kept for the insert when its row is not there yet. */
export async function write(
  m: Manager,
  ctx: Context,
  conversationID: string,
  item: RecoveredMessage,
): Promise<void> {
  const rewrite = m.hooks.rewriteMessage;
  const failed = rewrite ? await rewrite(ctx, conversationID, item) : ImError.plain("no message rewriter");
  // A redelivery refused for its sender settles nothing: the real message may still come.
  if (failed === REFUSED) return;
  if (failed) {
    m.deps.log.warn(ctx.operationID, "e2ee recovered content could not be stored yet, kept for the insert", {
      conversationID,
      clientMsgID: item.ClientMsgID,
    });
    const kept = m.unwritten.get(conversationID) ?? new Map<string, RecoveredMessage>();
    kept.set(item.ClientMsgID, item);
    m.unwritten.set(conversationID, kept);
    return;
  }
  settled(m, conversationID, item);
  m.deps.log.info(ctx.operationID, "e2ee recovered message stored", {
    conversationID,
    clientMsgID: item.ClientMsgID,
  });
}

/** Writes what waited for a conversation's rows, once they are inserted. */
export async function BatchInserted(m: Manager, ctx: Context, conversationID: string): Promise<void> {
  const release = await m.repairMu.lock();
  const kept = m.unwritten.get(conversationID);
  m.unwritten.delete(conversationID);
  release();
  for (const item of kept?.values() ?? []) await write(m, ctx, conversationID, item);
}

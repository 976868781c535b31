// Resend and redelivery: a device that can never open a message with the keys it holds asks the
// message's author to send it again; the author's devices serve those requests by sealing the stored
// content under the conversation's current key as a redelivery.
import type { Clock, Timer } from "../connection/clock.ts";
import type { Context } from "../connection/context.ts";
import type { ImError } from "../connection/errors.ts";
import type { E2EEGroupRef, E2EEResendItem, E2EEResendKey, E2EEResendView } from "./directory.ts";
import type { GroupMember } from "./engine.ts";
import type { CoreFiles } from "./files.ts";
import { memberKey } from "./keyGroups/keyGroups.ts";
import type { Manager } from "./manager.ts";
import { participantsOf, resolveGroup, trustedKey } from "./ordered.ts";
import { IsPlaceholder, readConversationMap, writeConversationMap } from "./placeholders.ts";

/** The longest wait before an unanswered want is filed again. */
export const RESEND_AGAIN_MS = 21_600_000;
/**
 * A want answered with a redelivery that does not open, sealed where this device still stands (its
 * author may be on a copy this device cannot read), is asked for again at the latest this long after.
 * An unanswered want is filed again this long after its first filing, then after twice as long each
 * time, up to `RESEND_AGAIN_MS`.
 */
export const RESEND_RETRY_MS = 120_000;
/**
 * A request left for later (its requester not yet in the key, its message not readable here yet) is
 * looked at again this long after, then after twice as long each time, `SERVE_AGAIN_TIMES` times in all;
 * the events that can settle it (a key that now holds the requester, the message opening here) serve it
 * at once.
 */
export const SERVE_AGAIN_MS = 5_000;
export const SERVE_AGAIN_TIMES = 7;
export const RESEND_BATCH = 200;
export const RESEND_PASSES = 10;
export const SERVE_CHUNK = 16;
export const WANT_KEEP_MS = 2_592_000_000;

/** The n-th wait (from 0) of a back-off that starts at `first` and doubles, up to `cap`. */
const doubled = (first: number, n: number, cap = Number.POSITIVE_INFINITY) => Math.min(first * 2 ** n, cap);
/** How long after its n-th filing (from 1) an unanswered want is filed again. */
export const againAfter = (filed: number) =>
  doubled(RESEND_RETRY_MS, Math.max(filed, 1) - 1, RESEND_AGAIN_MS);

export interface ResendWant {
  a: string;
  t?: number;
  k?: number;
  /** How often it was filed since it was last asked for afresh. */
  n?: number;
  /**
   * Where this device stood ("generation:step") when an answer sealed before it got there was last
   * asked for again at once: once per place, so an author held back on an old copy cannot make it ask
   * on and on.
   */
  o?: string;
}

/** The messages this device wants again, per conversation and client message id; written on `flush`. */
export class ResendStore {
  private readonly byConv = new Map<string, Map<string, ResendWant>>();
  private dirty = false;

  constructor(
    private readonly files: CoreFiles,
    readonly path: string,
    private readonly clock: Clock,
  ) {
    const since = clock.now() - WANT_KEEP_MS;
    for (const [conversationID, wants] of readConversationMap(files, path)) {
      if (typeof wants !== "object" || wants === null) continue;
      const kept = new Map<string, ResendWant>();
      for (const [id, value] of Object.entries(wants)) {
        const want = value as Partial<ResendWant> | null;
        if (typeof want?.a !== "string") continue;
        const t = typeof want.t === "number" ? want.t : 0;
        const k = typeof want.k === "number" ? want.k : 0;
        const n = typeof want.n === "number" ? want.n : 0;
        if (t > 0 && t < since) {
          this.dirty = true;
          continue;
        }
        kept.set(id, {
          a: want.a,
          ...(t !== 0 ? { t } : {}),
          ...(k !== 0 ? { k } : {}),
          ...(n !== 0 ? { n } : {}),
          ...(typeof want.o === "string" ? { o: want.o } : {}),
        });
      }
      if (kept.size > 0) this.byConv.set(conversationID, kept);
    }
  }

  /** Adds a want; one that exists keeps its ask time. */
  want(conversationID: string, clientMsgID: string, author: string, sentAt: number): void {
    if (conversationID === "" || clientMsgID === "") return;
    const wants = this.byConv.get(conversationID) ?? new Map<string, ResendWant>();
    this.byConv.set(conversationID, wants);
    if (!wants.has(clientMsgID))
      wants.set(clientMsgID, { a: author, ...(sentAt !== 0 ? { t: sentAt } : {}) });
    this.dirty = true;
  }

  get(conversationID: string, clientMsgID: string): ResendWant | undefined {
    return this.byConv.get(conversationID)?.get(clientMsgID);
  }

  /** Wants never asked, or asked and unanswered for their wait (`againAfter`), oldest message first. */
  due(conversationID: string, now: number): E2EEResendItem[] {
    const wants = [...(this.byConv.get(conversationID) ?? [])].filter(
      ([, want]) => !want.k || now >= want.k + againAfter(want.n ?? 0),
    );
    wants.sort(([, a], [, b]) => (a.t ?? 0) - (b.t ?? 0));
    return wants.map(([clientMsgID, want]) => ({ clientMsgID, authorUserID: want.a }));
  }

  asked(conversationID: string, clientMsgIDs: string[], now: number): void {
    const wants = this.byConv.get(conversationID);
    for (const id of clientMsgIDs) {
      const want = wants?.get(id);
      if (!want) continue;
      want.k = now;
      want.n = (want.n ?? 0) + 1;
      this.dirty = true;
    }
  }

  /** When the conversation's next filed want falls due again; undefined when none was filed. */
  nextDue(conversationID: string): number | undefined {
    let next: number | undefined;
    for (const want of this.byConv.get(conversationID)?.values() ?? [])
      if (want.k) next = Math.min(next ?? Number.POSITIVE_INFINITY, want.k + againAfter(want.n ?? 0));
    return next;
  }

  /**
   * A redelivery of the want did not open here: it served nothing, and the want is filed again at the
   * next sync. Answers "now" when it was sealed before where this device stands (its author answered
   * an older request; once per place), "later" otherwise, undefined when nothing is wanted.
   */
  unopened(
    conversationID: string,
    clientMsgID: string,
    sealedAt: Place,
    here: Place | undefined,
  ): "now" | "later" | undefined {
    const want = this.byConv.get(conversationID)?.get(clientMsgID);
    if (!want) return undefined;
    delete want.k;
    this.dirty = true;
    const place = here ? `${here.g}:${here.step}` : "";
    if (!here || !before(sealedAt, here) || want.o === place) return "later";
    want.o = place;
    return "now";
  }

  /** Whether a want of the author waits to be filed. */
  waitsOn(conversationID: string, author: string): boolean {
    for (const want of this.byConv.get(conversationID)?.values() ?? [])
      if (want.a === author && !want.k) return true;
    return false;
  }

  /**
   * Every want of the conversation is filed again at the next sync, as afresh: the user's retry, a copy
   * back from a fork.
   */
  again(conversationID: string): void {
    for (const want of this.byConv.get(conversationID)?.values() ?? [])
      if (want.k || want.n) {
        delete want.k;
        delete want.n;
        this.dirty = true;
      }
  }

  remove(conversationID: string, clientMsgID: string): void {
    const wants = this.byConv.get(conversationID);
    if (!wants?.delete(clientMsgID)) return;
    if (wants.size === 0) this.byConv.delete(conversationID);
    this.dirty = true;
  }

  conversations(): string[] {
    return [...this.byConv.keys()];
  }

  flush(): void {
    if (!this.dirty) return;
    this.dirty = false;
    const plain = new Map<string, unknown>();
    for (const [id, wants] of this.byConv) {
      const object = Object.create(null) as Record<string, ResendWant>;
      for (const [clientMsgID, want] of wants) object[clientMsgID] = want;
      plain.set(id, object);
    }
    writeConversationMap(this.files, this.path, plain);
  }
}

/** A generation and a step of a conversation's key group. */
export interface Place {
  g: number;
  step: number;
}

const before = (a: Place, b: Place) => a.g < b.g || (a.g === b.g && a.step < b.step);

/** A stored message as the reader gives it: found only when its row is readable. */
export interface StoredMessage {
  ContentType: number;
  Content: Uint8Array;
  SendTime: number;
  Sender: string;
}

/** The reader's answer, checked: undefined unless the row exists, has content and is no placeholder. */
export async function readStored(
  m: Manager,
  ctx: Context,
  conversationID: string,
  clientMsgID: string,
): Promise<StoredMessage | undefined> {
  const got = (await m.hooks.readMessage?.(ctx, conversationID, clientMsgID)) as
    Partial<StoredMessage> | undefined;
  if (typeof got !== "object" || got === null || !(got.Content instanceof Uint8Array)) return undefined;
  if (got.Content.length === 0 || IsPlaceholder(got.Content)) return undefined;
  return {
    ContentType: Number(got.ContentType ?? 0),
    Content: got.Content,
    SendTime: Number(got.SendTime ?? 0),
    Sender: typeof got.Sender === "string" ? got.Sender : "",
  };
}

/**
 * Files the conversation's due wants with their authors; readable rows drop their want. Answers the
 * first failed request (its wants are filed at a later sync).
 */
export async function flushResendRequests(
  m: Manager,
  ctx: Context,
  conversationID: string,
): Promise<ImError | undefined> {
  const store = m.resends;
  const ref = m.keyGroups.refFor(conversationID);
  if (!ref || !(await m.keyGroups.current(conversationID))) return undefined;
  const items: E2EEResendItem[] = [];
  for (const item of store.due(conversationID, m.deps.clock.now())) {
    if (await readStored(m, ctx, conversationID, item.clientMsgID))
      store.remove(conversationID, item.clientMsgID);
    else items.push(item);
  }
  // Each author's wants are filed apart: one the server refuses (an author who left the group) does
  // not hold back the others'.
  const byAuthor = new Map<string, E2EEResendItem[]>();
  for (const item of items) {
    const mine = byAuthor.get(item.authorUserID) ?? [];
    mine.push(item);
    byAuthor.set(item.authorUserID, mine);
  }
  let failed: ImError | undefined;
  for (const mine of byAuthor.values()) {
    const unfiled = await fileWants(m, ctx, conversationID, ref, mine);
    failed ??= unfiled;
  }
  store.flush();
  // Wants filed and still unanswered are filed again when their wait is over, by a sync of their own.
  const next = store.nextDue(conversationID);
  if (next !== undefined) m.retryLater(conversationID, Math.max(0, next - m.deps.clock.now()));
  return failed;
}

/** Files one author's wants in batches; a failed request leaves the rest for a later pass. */
async function fileWants(
  m: Manager,
  ctx: Context,
  conversationID: string,
  ref: E2EEGroupRef,
  items: E2EEResendItem[],
): Promise<ImError | undefined> {
  const store = m.resends;
  for (let at = 0; at < items.length; at += RESEND_BATCH) {
    const batch = items.slice(at, at + RESEND_BATCH);
    const asked = await m.dir.resendRequest(ctx, { ...ref, items: batch });
    if (!asked.ok) {
      m.deps.log.warn(ctx.operationID, "e2ee resend request failed; asked again later", {
        conversationID,
        count: batch.length,
        error: asked.error.text,
      });
      return asked.error;
    }
    store.asked(
      conversationID,
      batch.map((item) => item.clientMsgID),
      m.deps.clock.now(),
    );
    m.deps.log.info(ctx.operationID, "e2ee asked authors to send messages again", {
      conversationID,
      count: batch.length,
    });
  }
  return undefined;
}

/**
 * What serving left for later, and when it looks again. A request is left when its requester's device
 * is not in the key this device seals under yet, when its message is not readable here yet, or when it
 * cannot be decided now (the copy off the directory's head, a membership not known, the directory not
 * answering). The event that can settle it wakes the service at once: a key that now holds the
 * requester (`inKey`), the message opening here (`readable`), the copy back on the head (`onHead`). A
 * short back-off looks again too (the directory's head reads may lag its changes); it starts over when
 * a run leaves something the last one did not, and ends after `SERVE_AGAIN_TIMES` looks.
 */
export class ServeWaits {
  // Per conversation, the requester devices and the messages the requests left by the last run wait for.
  private readonly devices = new Map<string, Set<string>>();
  private readonly messages = new Map<string, Set<string>>();
  // Conversations whose requests wait for this copy to be back on the directory's head.
  private readonly owed = new Set<string>();
  // What the running and the last run left.
  private left = new Set<string>();
  private leftBefore = new Set<string>();
  // Requests sent again whose serving the directory was not told of yet: reported, never sent twice.
  private readonly unreported = new Set<string>();
  private looks = 0;
  private timer: Timer | undefined;

  constructor(
    private readonly clock: Clock,
    private readonly wake: () => void,
  ) {}

  /** A run of the service starts: what it leaves is found anew. */
  started(): void {
    this.devices.clear();
    this.messages.clear();
    this.left = new Set();
  }

  /** A request left for its requester's device to enter the key. */
  device(request: E2EEResendView): void {
    const { conversationID, requesterUserID, requesterDeviceID } = request;
    add(this.devices, conversationID, memberKey({ userID: requesterUserID, deviceID: requesterDeviceID }));
    this.later(requestKey(request));
  }

  /** A request left for its message to become readable here. */
  message(request: E2EEResendView): void {
    add(this.messages, request.conversationID, request.clientMsgID);
    this.later(requestKey(request));
  }

  /** The conversation's requests wait for this copy to be back on the directory's head. */
  owe(conversationID: string): void {
    this.owed.add(conversationID);
    this.later(`owed\u0000${conversationID}`);
  }

  /** Something only a later look can settle (a request, or the directory's answer). */
  later(what: string): void {
    this.left.add(what);
  }

  /** Whether the request was sent again already, though the directory was not told. */
  sent(request: E2EEResendView): boolean {
    return this.unreported.has(doneKey(request));
  }

  /** What was served: told to the directory, or not (to be told without sending again). */
  reported(served: E2EEResendKey[], told: boolean): void {
    for (const key of served) {
      if (told) this.unreported.delete(doneKey(key));
      else this.unreported.add(doneKey(key));
    }
    if (!told) this.later("directory");
  }

  /** The run ended: anything left is looked at again after the next wait of the back-off. */
  ended(): void {
    const fresh = [...this.left].some((what) => !this.leftBefore.has(what));
    this.leftBefore = this.left;
    if (this.left.size === 0 || fresh) {
      this.looks = 0;
      this.stop();
    }
    if (this.left.size === 0 || this.timer || this.looks >= SERVE_AGAIN_TIMES) return;
    this.timer = this.clock.setTimer(doubled(SERVE_AGAIN_MS, this.looks), () => {
      this.timer = undefined;
      this.looks++;
      this.wake();
    });
  }

  /** Whether the last run left anything for later. */
  waiting(): boolean {
    return this.leftBefore.size > 0;
  }

  /** Whether a request waits for a device to enter the conversation's key. */
  waitsForDevices(conversationID: string): boolean {
    return this.devices.has(conversationID);
  }

  /** The conversation's key now holds these leaves: a request waiting for one of them is served. */
  inKey(conversationID: string, leaves: GroupMember[]): void {
    const waiting = this.devices.get(conversationID);
    if (
      !waiting ||
      !leaves.some((leaf) => waiting.has(memberKey({ userID: leaf.UserID, deviceID: leaf.DeviceID })))
    )
      return;
    this.devices.delete(conversationID);
    this.wake();
  }

  /** A message opened here: a request waiting to read it is served. */
  readable(conversationID: string, clientMsgID: string): void {
    if (!this.messages.get(conversationID)?.has(clientMsgID)) return;
    this.messages.delete(conversationID);
    this.wake();
  }

  /** This copy is back on the directory's head: what it could not serve from where it stood is served. */
  onHead(conversationID: string): void {
    if (this.owed.delete(conversationID)) this.wake();
  }

  /** Ends the look armed, if any. */
  stop(): void {
    this.timer?.cancel();
    this.timer = undefined;
  }
}

const add = (map: Map<string, Set<string>>, key: string, item: string) =>
  map.set(key, (map.get(key) ?? new Set<string>()).add(item));
const doneKey = (key: E2EEResendKey) =>
  [key.conversationID, key.clientMsgID, key.requesterDeviceID].join("\u0000");
const requestKey = (request: E2EEResendView) =>
  [request.conversationID, request.clientMsgID, request.requesterUserID, request.requesterDeviceID].join(
    "\u0000",
  );

const SERVE = 0;
const DECLINE = 1;
const SKIP = 2;
/** Whether a requester gets a message sent at `sentAt`, sealed for the users whose devices hold the key. */
type Rule = (requester: string, sentAt: number, keyHolders: ReadonlySet<string>) => number;

/** Serves the requests addressed to this user, 200 at a time for at most 10 passes. */
export async function serveResends(m: Manager, ctx: Context): Promise<void> {
  if (!m.hooks.readMessage || !m.hooks.sendHandshake || !m.registered) return;
  m.serving.started();
  try {
    // A directory that did not answer is also tried again when the link is back and at the service's
    // back-off, which goes on after the looks end.
    const failed = await servePasses(m, ctx);
    m.serveOwed = failed !== undefined && m.missed(failed);
  } finally {
    m.serving.ended();
  }
}

/** Answers the directory's failure, if one ended the passes. */
async function servePasses(m: Manager, ctx: Context): Promise<ImError | undefined> {
  for (let pass = 0; pass < RESEND_PASSES; pass++) {
    const pending = await m.dir.resendPending(ctx, { deviceID: m.deviceID, limit: RESEND_BATCH });
    if (!pending.ok) {
      m.serving.later("directory");
      return pending.error;
    }
    if (pending.value.length === 0) return undefined;
    const byConv = new Map<string, E2EEResendView[]>();
    for (const request of pending.value) {
      const list = byConv.get(request.conversationID) ?? [];
      list.push(request);
      byConv.set(request.conversationID, list);
    }
    const served: E2EEResendKey[] = [];
    for (const [conversationID, requests] of byConv)
      served.push(...(await serveConversation(m, ctx, conversationID, requests)));
    if (served.length === 0) return undefined;
    const done = await m.dir.resendDone(ctx, { deviceID: m.deviceID, items: served });
    m.serving.reported(served, done.ok);
    if (!done.ok) {
      m.deps.log.warn(ctx.operationID, "e2ee resend done failed; served again next time", {
        count: served.length,
        error: done.error.text,
      });
      return done.error;
    }
    if (pending.value.length < RESEND_BATCH) return undefined;
  }
  return undefined;
}

/** One conversation's requests, in chunks of 16: served, declined (reported done) or left pending. */
export async function serveConversation(
  m: Manager,
  ctx: Context,
  conversationID: string,
  requests: E2EEResendView[],
): Promise<E2EEResendKey[]> {
  const ref = m.keyGroups.refFor(conversationID);
  if (!ref) return [];
  // Another device of this user, or the peer of a direct chat, is entitled to every message; a group
  // member only to what was sent after it joined. A redelivery is sealed to the whole group, so in a
  // group it also waits until no device of a user who joined after the message holds the key: until
  // then it is declined (the requester asks again later).
  const direct = ref.peerUserID !== undefined;
  const joinedAt = direct ? undefined : (await resolveGroup(m, ctx, conversationID))?.JoinedAtMS;
  const joinedBy = (user: string, sentAt: number) => {
    const at = joinedAt?.[user];
    return typeof at !== "number" ? SKIP : sentAt < at ? DECLINE : SERVE;
  };
  const entitled: Rule = (requester, sentAt, keyHolders) => {
    if (direct) return SERVE;
    let decided = requester === m.userID ? SERVE : joinedBy(requester, sentAt);
    for (const holder of keyHolders) {
      if (decided !== SERVE) break;
      decided = joinedBy(holder, sentAt);
    }
    return decided;
  };
  const sentHere = new Set<string>();
  const served: E2EEResendKey[] = [];
  for (let at = 0; at < requests.length; at += SERVE_CHUNK) {
    const [keys, goOn] = await serveChunk(
      m,
      ctx,
      conversationID,
      requests.slice(at, at + SERVE_CHUNK),
      sentHere,
      entitled,
    );
    served.push(...keys);
    if (!goOn) break;
  }
  return served;
}

/** Seals and sends one chunk under the conversation's lock; a failure ends it without its served keys. */
export async function serveChunk(
  m: Manager,
  ctx: Context,
  conversationID: string,
  chunk: E2EEResendView[],
  sentHere: Set<string>,
  entitled: Rule,
): Promise<[E2EEResendKey[], boolean]> {
  const kg = m.keyGroups;
  const ref = kg.refFor(conversationID);
  const send = m.hooks.sendHandshake;
  if (!ref || !send) return [[], false];
  const { log } = m.deps;
  return kg.locked(conversationID, async (): Promise<[E2EEResendKey[], boolean]> => {
    kg.forget(conversationID);
    // A redelivery goes only to a group whose every leaf passes a send's checks. It takes the head as
    // it is (adding no device) and leaves it unmarked as seen: a send right after still reads the head,
    // and so removes a device revoked in between.
    const refused = (error: ImError): [E2EEResendKey[], boolean] => {
      log.warn(ctx.operationID, "e2ee cannot serve resends here yet", { conversationID, error: error.text });
      // Served again as soon as this copy is back on the directory's head.
      m.serving.owe(conversationID);
      return [[], false];
    };
    const key = await trustedKey(m, ctx, ref, {}, participantsOf(m, ctx, ref));
    if (!key.ok) return refused(key.error);
    const members = await m.engine.Members(key.value.groupID);
    if (!members.ok) return refused(members.error);
    const keyHolders = new Set(members.value.map((leaf) => leaf.UserID));
    const holdsKey = (request: E2EEResendView) =>
      members.value.some(
        (leaf) => leaf.UserID === request.requesterUserID && leaf.DeviceID === request.requesterDeviceID,
      );
    const served: E2EEResendKey[] = [];
    let count = 0;
    const done = (request: E2EEResendView) =>
      served.push({
        conversationID,
        clientMsgID: request.clientMsgID,
        requesterDeviceID: request.requesterDeviceID,
      });
    for (const request of chunk) {
      if (request.requesterUserID === m.userID && request.requesterDeviceID === m.deviceID) continue;
      const stored = await readStored(m, ctx, conversationID, request.clientMsgID);
      // Not readable here yet: left for when it opens.
      if (!stored) {
        m.serving.message(request);
        continue;
      }
      // Only this user's own words are sent again under this device's key.
      if (stored.Sender !== m.userID) continue;
      // Each requester's entitlement is decided before a send made for another one counts for it.
      const decided = entitled(request.requesterUserID, stored.SendTime, keyHolders);
      // A membership the group's records do not know yet may be known at a later look.
      if (decided === SKIP) {
        m.serving.later(requestKey(request));
        continue;
      }
      // A device outside the key sealed under could not open what is sent: left for when it is in.
      if (decided === SERVE && !holdsKey(request)) {
        m.serving.device(request);
        continue;
      }
      // Sent before (here, or in a run whose report did not reach the directory): reported only.
      if (decided === DECLINE || sentHere.has(request.clientMsgID) || m.serving.sent(request)) {
        done(request);
        continue;
      }
      const sealed = await kg.seal(key.value, stored.Content, request.clientMsgID, stored.ContentType);
      const failed = sealed.ok ? await send(ctx, conversationID, sealed.value) : sealed.error;
      // A failure ends the chunk; what it sent before is reported, the rest is looked at again later.
      if (failed) {
        log.warn(ctx.operationID, sealed.ok ? "e2ee resend send failed" : "e2ee resend seal failed", {
          conversationID,
          error: failed.text,
        });
        m.serving.later(requestKey(request));
        return [served, false];
      }
      sentHere.add(request.clientMsgID);
      count++;
      done(request);
    }
    if (count > 0)
      log.info(ctx.operationID, "e2ee sent messages again on request", { conversationID, count });
    return [served, true];
  });
}

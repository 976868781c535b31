// The encryption manager of one signed-in user: engine, directory, device identity, per-user stores
// and the background service loop. `NewManager` opens everything in a fixed order; the lifecycle
// (lifecycle.ts) creates, publishes, restarts and closes managers.
import { Channel, Mutex } from "../connection/channel.ts";
import type { Clock, Timer } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import { ErrNetwork, ErrNetworkTimeout, ImError, type Result } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import type { MsgData } from "../connection/messages.ts";
import { pauseUnless } from "../connection/longConn.ts";
import type { HostLog } from "../sdk/hostlog.ts";
import { bytesToHex } from "../util/hex.ts";
import type { directory } from "./directory.ts";
import type { Engine } from "./engine.ts";
import {
  filePath,
  isDeviceID,
  readDeviceRecord,
  RecordStore,
  stemFor,
  writeDeviceRecord,
  type CoreFiles,
  type Extension,
} from "./files.ts";
import { enterWaiting, follow } from "./keyGroups/catchUp.ts";
import { KeyGroups } from "./keyGroups/keyGroups.ts";
import { KeyGroupStore } from "./keyGroups/store.ts";
import type { FoundingRule, GroupContext } from "./conversations.ts";
import type { E2EEGroupRef } from "./directory.ts";
import {
  BatchInserted,
  decryptBatchOrdered,
  encryptDirectOrdered,
  encryptGroupOrdered,
  ensureOrdered,
  participantsOf,
  restore,
  wasEncrypted,
  type RecoveredMessage,
} from "./ordered.ts";
import { markLocked, MessageStatus, retryPendingOrdered, Retry } from "./locked.ts";
import { PendingStore } from "./placeholders.ts";
import { reconcile } from "./registration.ts";
import { flushResendRequests, RESEND_RETRY_MS, ResendStore, serveResends, ServeWaits } from "./resends.ts";
import { SentCache } from "./sentCache.ts";
import type { PendingTransfer } from "./transfer.ts";

export const RETIRED_TEXT = "e2ee: device identity retired";
export const SERVICE_TICK_MS = 900_000;
/** Waits before the retries of a failed start (and of a faulted service loop), the last repeating. */
export const RETRY_WAITS_MS = [5_000, 15_000, 30_000, 60_000, 120_000, 300_000] as const;
export const retryWait = (retriesSoFar: number) =>
  RETRY_WAITS_MS[Math.min(retriesSoFar, RETRY_WAITS_MS.length - 1)] as number;

/**
 * Whether a failure got no answer: the link was down or the wait for the answer ran out. Refusals the
 * other side answered with, and faults of this device, are not.
 */
const unanswered = (error: ImError) => error.code === ErrNetwork || error.code === ErrNetworkTimeout;

/** What the login hands the manager. */
export interface LoginConfig {
  UserID: string;
  DataDir: string;
  E2EEEnabled: boolean;
  E2EEDeviceID: string;
}

export interface ManagerDeps {
  engine: Engine;
  dir: directory;
  files: CoreFiles;
  clock: Clock;
  log: Logger;
  hostlog: HostLog;
  /** 16 random bytes from the secure source. */
  randomBytes?: () => Uint8Array;
}

/** The callbacks the core gives the manager before it is published; empty ones do nothing. */
export interface ManagerHooks {
  sendHandshake?: (ctx: Context, conversationID: string, content: Uint8Array) => Promise<ImError | undefined>;
  /** The conversation's group context; `fresh` reads the server's member list into the records first. */
  resolveGroup?: (ctx: Context, conversationID: string, fresh?: boolean) => Promise<unknown>;
  markGroup?: (ctx: Context, conversationID: string) => Promise<ImError | undefined>;
  /** Rewrites a placeholder row; "refused" when the redelivery's sender may not rewrite it. */
  rewriteMessage?: (
    ctx: Context,
    conversationID: string,
    recovered: RecoveredMessage,
  ) => Promise<ImError | "refused" | undefined>;
  repairLocked?: (ctx: Context, conversationID: string, attempted: Set<number>) => Promise<unknown>;
  readMessage?: (ctx: Context, conversationID: string, clientMsgID: string) => Promise<unknown>;
}

/** A signal that is closed once and can be waited for. */
export class Signal {
  private resolve!: () => void;
  readonly closed: Promise<void> = new Promise((resolve) => (this.resolve = resolve));
  isClosed = false;
  close(): void {
    if (this.isClosed) return;
    this.isClosed = true;
    this.resolve();
  }
}

const randomID = (deps: ManagerDeps) =>
  bytesToHex(deps.randomBytes ? deps.randomBytes() : crypto.getRandomValues(new Uint8Array(16)));

export class Manager {
  readonly engine: Engine;
  readonly dir: directory;
  readonly userID: string;
  readonly deviceID: string;
  readonly devicePath: string;
  mayRetire = true;
  registered = false;
  readonly ready = new Signal();
  readonly encrypt: boolean;
  readonly groupMu = new Mutex();
  hooks: ManagerHooks = {};
  readonly repairMu = new Mutex();
  readonly repair = new Channel<string>(32);
  readonly repairAttempted = new Map<string, Set<number>>();
  readonly transferMu = new Mutex();
  pending: PendingTransfer | undefined = undefined;
  readonly ordered = true;
  readonly kicks = new Channel<string>(256);
  readonly kicked = new Set<string>();
  readonly serve = new Channel<true>(1);
  readonly welcomed = new Signal();
  runCtx: Context | undefined;
  readonly keyGroups: KeyGroups;
  readonly sent: SentCache;
  readonly pendingMsgs: PendingStore;
  readonly resends: ResendStore;
  /** Unreadable messages reported per conversation (the host log is throttled). */
  readonly unreadableSeen = new Map<string, number>();
  welcomesFetched = false;
  /** Groups the directory keeps no key group for, with the records they were asked for (ordered.ts). */
  readonly noKeyGroup = new Map<string, string>();
  /** Recovered content whose rows were not stored yet, per conversation and client message id. */
  readonly unwritten = new Map<string, Map<string, RecoveredMessage>>();
  /** What serving left for later, and when it looks again. */
  readonly serving: ServeWaits;
  /** Per conversation, the timer that asks for its sync again (and when), for wants to ask again then. */
  readonly retries = new Map<string, { timer: Timer; at: number }>();
  /** The link is back and the server answers (a wake-up of the service loop). */
  readonly linkUp = new Channel<true>(1);
  /** The key-package stock was left unchecked or unfilled by the last try. */
  stockOwed = false;
  /** The directory did not answer the last serving of resends. */
  serveOwed = false;
  /** Conversations whose sync got no answer: synced again when the link is back or after the back-off. */
  readonly syncOwed = new Set<string>();
  /** When work left without an answer is tried again (none armed: undefined), and the tries so far. */
  private retryAt: number | undefined;
  private missedTries = 0;

  constructor(
    readonly deps: ManagerDeps,
    fields: { userID: string; deviceID: string; devicePath: string; encrypt: boolean },
    readonly stores: {
      sent: SentCache;
      pendingMsgs: PendingStore;
      groups: RecordStore;
      resends: ResendStore;
    },
  ) {
    this.engine = deps.engine;
    this.dir = deps.dir;
    this.userID = fields.userID;
    this.deviceID = fields.deviceID;
    this.devicePath = fields.devicePath;
    this.encrypt = fields.encrypt;
    this.sent = stores.sent;
    this.pendingMsgs = stores.pendingMsgs;
    this.resends = stores.resends;
    this.serving = new ServeWaits(deps.clock, () => this.serve.trySend(true));
    this.keyGroups = new KeyGroups({
      engine: deps.engine,
      dir: deps.dir,
      self: { userID: fields.userID, deviceID: fields.deviceID },
      store: new KeyGroupStore(stores.groups),
      clock: deps.clock,
      log: deps.log,
      hostlog: deps.hostlog,
      participants: (ctx, conversationID) => {
        const ref = this.keyGroups.refFor(conversationID);
        return ref ? participantsOf(this, ctx, ref) : undefined;
      },
      // Back from a fork: what it could not open is asked for again, and what it was asked is served,
      // at the sync that enters the head.
      leftFork: (conversationID) => {
        this.resends.again(conversationID);
        this.serving.owe(conversationID);
        this.kick(conversationID);
      },
    });
  }

  /** The conversation's sync is asked for again a while from now (an earlier time already set stays). */
  retryLater(conversationID: string, delayMs = RESEND_RETRY_MS): void {
    const at = this.deps.clock.now() + delayMs;
    const set = this.retries.get(conversationID);
    if (set && set.at <= at) return;
    set?.timer.cancel();
    const timer = this.deps.clock.setTimer(delayMs, () => {
      this.retries.delete(conversationID);
      this.kick(conversationID);
    });
    this.retries.set(conversationID, { timer, at });
  }

  /** Wakes the service when a request waits for a device that the conversation's key now holds. */
  async servedIfInKey(conversationID: string): Promise<void> {
    if (!this.serving.waitsForDevices(conversationID)) return;
    const key = await this.keyGroups.current(conversationID);
    const leaves = key ? await this.engine.Members(key.groupID) : undefined;
    if (leaves?.ok) this.serving.inKey(conversationID, leaves.value);
  }

  /** Told each time the link is back and the server answers: what waited for an answer goes on at once. */
  linkBack(): void {
    this.linkUp.trySend(true);
  }

  /**
   * Notes a failure of the service's own work; one that got no answer is tried again after the
   * back-off (5 s, growing to 5 minutes) unless the link comes back first. Answers whether it was one.
   */
  missed(error: ImError): boolean {
    if (!unanswered(error)) return false;
    this.retryAt ??= this.deps.clock.now() + retryWait(this.missedTries++);
    return true;
  }

  /** Whether service work is still owed: registration, the key-package stock, the first Welcomes, syncs, serving. */
  private owes(): boolean {
    return (
      !this.registered || this.stockOwed || !this.welcomesFetched || this.syncOwed.size > 0 || this.serveOwed
    );
  }

  /** Does again what is owed: registration and key packages, then the first Welcomes and the owed syncs. */
  private async resume(ctx: Context): Promise<ImError | undefined> {
    if (!this.registered || this.stockOwed) {
      const retired = await reconcile(this, ctx);
      if (retired) return retired;
    }
    if (!this.welcomesFetched) await this.startOrdered(ctx);
    for (const conversationID of this.syncOwed) this.kick(conversationID);
    // What serving left for later (the directory not answering among it) is looked at again now.
    if (this.serving.waiting()) this.serve.trySend(true);
    return undefined;
  }

  /** Asks for a conversation's key-group sync; one outstanding request per conversation. */
  kick(conversationID: string): void {
    if (conversationID === "" || this.kicked.has(conversationID)) return;
    this.kicked.add(conversationID);
    if (!this.kicks.trySend(conversationID)) this.kicked.delete(conversationID);
  }

  /** Takes a directory notice ("e2ee." keys); always handled. */
  async HandleNotice(_ctx: Context, key: string, data: string): Promise<boolean> {
    if (key === "e2ee.resend") this.serve.trySend(true);
    if (key !== "e2ee.group") return true;
    let notice: { conversationID?: unknown; generation?: unknown; step?: unknown };
    try {
      notice = JSON.parse(data) as typeof notice;
    } catch {
      return true;
    }
    const { conversationID, generation, step } = notice;
    // Only an id of an encryptable conversation is taken, whatever the notice carries.
    if (typeof conversationID !== "string" || !this.keyGroups.refFor(conversationID)) return true;
    const g = typeof generation === "number" ? generation : 0;
    const at = typeof step === "number" ? step : 0;
    this.noKeyGroup.delete(conversationID);
    if (await this.keyGroups.heldAt(conversationID, g, at)) {
      await this.keyGroups.noticedDevices(conversationID);
      // This copy got there first (reading a message at the change, or making it): a request waiting
      // for a device the change brought in is served now.
      await this.servedIfInKey(conversationID);
      return true;
    }
    this.keyGroups.forget(conversationID);
    this.kick(conversationID);
    return true;
  }

  /** Seals a direct message: (content to send, whether it is encrypted) or the error that fails it. */
  EncryptForConversation(
    ctx: Context,
    conversationID: string,
    peerUserID: string,
    clientMsgID: string,
    contentType: number,
    content: Uint8Array,
  ): Promise<Result<{ content: Uint8Array; encrypted: boolean }>> {
    return encryptDirectOrdered(this, ctx, conversationID, peerUserID, clientMsgID, contentType, content);
  }

  /** Seals a group message, as `EncryptForConversation` does. */
  EncryptForGroup(
    ctx: Context,
    conversationID: string,
    group: GroupContext,
    clientMsgID: string,
    contentType: number,
    content: Uint8Array,
  ): Promise<Result<{ content: Uint8Array; encrypted: boolean }>> {
    return encryptGroupOrdered(this, ctx, conversationID, group, clientMsgID, contentType, content);
  }

  /** Whether the conversation ever had a key group (or a version-1 session group) on this device. */
  wasEncrypted(conversationID: string): Promise<boolean> {
    return wasEncrypted(this, conversationID);
  }

  refFor(conversationID: string, peerUserID: string): E2EEGroupRef | undefined {
    return this.keyGroups.refFor(conversationID, peerUserID);
  }

  /** Settles the key under the conversation's lock: true unless no group exists and none may be founded (then `otherwise`). */
  ensureOrdered(ctx: Context, ref: E2EEGroupRef, rule: FoundingRule, otherwise: boolean): Promise<boolean> {
    return ensureOrdered(this, ctx, ref, rule, otherwise);
  }

  current(conversationID: string): Promise<{ g: number; groupID: Uint8Array } | undefined> {
    return this.keyGroups.current(conversationID);
  }

  lock(conversationID: string): Promise<() => void> {
    return this.keyGroups.lock(conversationID);
  }

  /** Brings the key group up to the directory's head (the caller holds the conversation's lock). */
  async follow(ctx: Context, ref: E2EEGroupRef): Promise<ImError | undefined> {
    const followed = await follow(this.keyGroups, ctx, ref);
    return followed.ok ? undefined : followed.error;
  }

  /** Opens one conversation's received batch in place. */
  DecryptBatch(ctx: Context, conversationID: string, messages: MsgData[]): Promise<void> {
    return decryptBatchOrdered(this, ctx, conversationID, messages);
  }

  /** Told when a message is deleted or recalled here: its clear content is never shown from the cache again. */
  ForgetSent(clientMsgID: string): void {
    this.sent.forget(clientMsgID);
  }

  /** Told once a conversation's batch is stored: recovered content that waited for its rows is written. */
  BatchInserted(ctx: Context, conversationID: string): Promise<void> {
    return BatchInserted(this, ctx, conversationID);
  }

  /**
   * Starts over under a new device id when the identity can never register: at most once per
   * sign-in (`mayRetire`); otherwise the cause is handed back.
   */
  retire(cause: ImError): ImError {
    if (!this.mayRetire) return cause;
    let newID: string;
    try {
      newID = randomID(this.deps);
    } catch (error) {
      return ImError.plain(`e2ee: random: ${String(error)}`);
    }
    const failed = writeDeviceRecord(this.deps.files, this.devicePath, {
      deviceID: newID,
      state: `${this.userID}.${newID}`,
    });
    if (failed !== undefined) return ImError.plain(`e2ee: write device record: ${failed}`);
    this.mayRetire = false;
    this.deps.log.warn("", "e2ee identity can never register; starting over", {
      deviceID: this.deviceID,
      newDeviceID: newID,
    });
    this.deps.hostlog(
      "e2ee device %s can never register (%v); starting over as %s",
      this.deviceID,
      cause.text,
      newID,
    );
    return ImError.plain(RETIRED_TEXT);
  }

  /**
   * Runs the service loop until the context ends (nothing) or the identity is retired (the
   * retirement error). A fault inside the loop is logged and the loop starts again after the start-up
   * back-off, so a manager never stays published without registering or serving.
   */
  async Run(ctx: Context): Promise<ImError | undefined> {
    const release = await this.repairMu.lock();
    this.runCtx = ctx;
    release();
    // Syncs asked for later end with the service.
    ctx.onDone(() => {
      for (const { timer } of this.retries.values()) timer.cancel();
      this.retries.clear();
      this.serving.stop();
    });
    for (let restarts = 0; ; restarts++) {
      try {
        return await this.runOrdered(ctx);
      } catch (fault) {
        this.deps.log.warn("", "e2ee manager panic", { error: String(fault) });
      }
      const wait = retryWait(restarts);
      if (await pauseUnless(this.deps.clock, wait, ctx)) {
        this.deps.log.info("", "e2ee manager done, sdk logout");
        return undefined;
      }
      this.deps.log.warn("", "e2ee manager loop restarting after a fault", { attempt: restarts + 1 });
    }
  }

  private async runOrdered(ctx: Context): Promise<ImError | undefined> {
    const retired = await reconcile(this, ctx);
    if (retired) return retired;
    await this.startOrdered(ctx);
    const { clock } = this.deps;
    this.deps.log.info("", "e2ee manager running on ordered key groups", { deviceID: this.deviceID });
    // Wake-ups in between do not move the tick.
    let due = clock.now() + SERVICE_TICK_MS;
    for (;;) {
      // An outage ends when nothing is owed any more: the next one's back-off starts short again.
      if (this.retryAt === undefined && !this.owes()) this.missedTries = 0;
      const wake = Math.min(due, this.retryAt ?? due);
      const [tick, cancel] = ctx.withTimeout(clock, Math.max(0, wake - clock.now()));
      const kick = this.kicks.receive(tick);
      const serve = this.serve.receive(tick);
      const linked = this.linkUp.receive(tick);
      await Promise.race([kick, serve, linked]);
      cancel();
      // All are taken: a request that came in the same turn as another is never dropped.
      const [kicked, served, back] = await Promise.all([kick, serve, linked]);
      if (ctx.done) {
        this.deps.log.info("", "e2ee manager done, sdk logout");
        return undefined;
      }
      if ("value" in kicked || "value" in served || "value" in back) {
        if ("value" in back) {
          const retired = await this.resume(ctx);
          if (retired) return retired;
        }
        if ("value" in kicked) {
          this.kicked.delete(kicked.value);
          await this.syncConversation(ctx, kicked.value);
        }
        if ("value" in served) await serveResends(this, ctx);
        continue;
      }
      if (this.retryAt !== undefined && clock.now() >= this.retryAt) {
        this.retryAt = undefined;
        const retired = await this.resume(ctx);
        if (retired) return retired;
      }
      if (clock.now() < due) continue;
      due = clock.now() + SERVICE_TICK_MS;
      const again = await reconcile(this, ctx);
      if (again) return again;
      if (!this.welcomesFetched) {
        await this.startOrdered(ctx);
        continue;
      }
      await serveResends(this, ctx);
      for (const conversationID of this.resends.conversations()) this.kick(conversationID);
    }
  }

  /** Settles unanswered changes and enters the Welcomes waiting for this device; the receive path waits for it once. */
  async startOrdered(ctx: Context): Promise<void> {
    try {
      if (!this.registered) return;
      const kg = this.keyGroups;
      for (const conversationID of kg.store.stagedConversations()) {
        const ref = kg.refFor(conversationID);
        const settled = ref ? await kg.locked(conversationID, () => kg.settle(ctx, ref)) : undefined;
        if (!settled || settled.ok) continue;
        this.deps.log.warn(ctx.operationID, "e2ee unanswered change still unsettled", { conversationID });
        // The conversation's sync settles it first thing once the directory answers.
        if (this.missed(settled.error)) this.syncOwed.add(conversationID);
      }
      const entered = await enterWaiting(kg, ctx);
      if (!entered.ok) {
        this.deps.log.warn(ctx.operationID, "e2ee waiting Welcomes unavailable; retried on the next tick", {
          error: entered.error.text,
        });
        this.missed(entered.error);
        return;
      }
      this.welcomesFetched = true;
      if (entered.value.length > 0)
        this.deps.log.info(ctx.operationID, "e2ee entered conversations this device was added to", {
          count: entered.value.length,
        });
      this.welcomed.close();
      for (const conversationID of entered.value) this.kick(conversationID);
      for (const conversationID of this.pendingMsgs.conversations()) this.kick(conversationID);
      for (const conversationID of this.resends.conversations()) this.kick(conversationID);
      await serveResends(this, ctx);
    } finally {
      this.welcomed.close();
    }
  }

  /** Brings one conversation's key group to the directory's head, then opens or re-marks its locked messages. */
  async syncConversation(ctx: Context, conversationID: string): Promise<void> {
    const kg = this.keyGroups;
    const ref = kg.refFor(conversationID);
    if (!ref || !this.registered) return;
    // A sync that got no answer is owed until one gets through.
    let unanswered = false;
    const { recovered, changes } = await kg.locked(conversationID, async () => {
      // Following the head leaves a fork seen earlier first.
      const followed = await follow(kg, ctx, ref);
      if (!followed.ok) {
        this.deps.log.warn(ctx.operationID, "e2ee could not reach the conversation's head", {
          conversationID,
          error: followed.error.text,
        });
        unanswered = this.missed(followed.error);
      } else {
        // Back on the head: what it could not serve from where it stood is served now, and so is a
        // request whose device the key now holds.
        this.serving.onHead(conversationID);
        await this.servedIfInKey(conversationID);
      }
      return retryPendingOrdered(this, ctx, ref);
    });
    await restore(this, ctx, conversationID, recovered, new Map());
    for (const change of changes)
      await markLocked(this, ctx, conversationID, change.clientMsgID, change.state);
    this.pendingMsgs.flush();
    const unfiled = await flushResendRequests(this, ctx, conversationID);
    if (unfiled && this.missed(unfiled)) unanswered = true;
    if (unanswered) this.syncOwed.add(conversationID);
    else this.syncOwed.delete(conversationID);
    // Wants the retry added are kept even when none could be filed yet.
    this.resends.flush();
  }

  /** The page's retry of a conversation's locked messages. */
  Retry(ctx: Context, conversationID: string): Promise<void> {
    return Retry(this, ctx, conversationID);
  }

  /** The status the page shows for a stored row. */
  MessageStatus(
    conversationID: string,
    clientMsgID: string,
    content: Uint8Array | string,
  ): Promise<MessageStatus> {
    return MessageStatus(this, conversationID, clientMsgID, content);
  }
}

/** Opens a manager for the signed-in user: device record first, then the engine, then the stores. */
export async function NewManager(config: LoginConfig, deps: ManagerDeps): Promise<Result<Manager>> {
  if (config.UserID === "" || config.DataDir === "")
    return { ok: false, error: ImError.plain("e2ee: missing userID or dataDir") };
  const devicePath = filePath(config.DataDir, stemFor(config.UserID, undefined), ".device");
  let record = readDeviceRecord(deps.files, devicePath);
  if (!record) {
    let deviceID = config.E2EEDeviceID;
    if (!isDeviceID(deviceID)) {
      try {
        deviceID = randomID(deps);
      } catch (error) {
        return { ok: false, error: ImError.plain(`e2ee: random: ${String(error)}`) };
      }
    }
    record = { deviceID };
    const failed = writeDeviceRecord(deps.files, devicePath, record);
    if (failed !== undefined)
      return { ok: false, error: ImError.plain(`e2ee: write device record: ${failed}`) };
  }
  const stem = stemFor(config.UserID, record.state);
  const path = (extension: Extension) => filePath(config.DataDir, stem, extension);
  const opened = await deps.engine.newEngine(path(".mls"));
  if (!opened.ok) return opened;
  const sent = new SentCache(deps.files, path(".sent"), deps.clock);
  const pendingMsgs = new PendingStore(deps.files, path(".pending"), deps.clock);
  const groups = new RecordStore(deps.files, path(".groups"));
  const resends = new ResendStore(deps.files, path(".resends"), deps.clock);
  const manager = new Manager(
    deps,
    { userID: config.UserID, deviceID: record.deviceID, devicePath, encrypt: config.E2EEEnabled },
    { sent, pendingMsgs, groups, resends },
  );
  return { ok: true, value: manager };
}

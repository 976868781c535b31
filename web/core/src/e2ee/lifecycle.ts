// The encryption side of a sign-in: one start-up task that opens the manager (retrying on the
// back-off), publishes it as the active manager and runs it; sign-out withdraws and closes it. Only
// one manager holds the native engine at a time: a stale task never closes a newer manager's engine.
import { Mutex } from "../connection/channel.ts";
import type { Clock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import type { ImError } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import { pauseUnless } from "../connection/longConn.ts";
import type { HostLog } from "../sdk/hostlog.ts";
import type { directory } from "./directory.ts";
import type { Engine } from "./engine.ts";
import { filePath, groupsFileHolds, readDeviceRecord, stemFor, type CoreFiles } from "./files.ts";
import {
  Manager,
  NewManager,
  RETIRED_TEXT,
  retryWait,
  Signal,
  type LoginConfig,
  type ManagerDeps,
  type ManagerHooks,
} from "./manager.ts";

export const REGISTERED_POLL_MS = 250;
/** How long a received batch holding envelopes waits for the sign-in's manager to open. */
export const OPENING_WAIT_MS = 5_000;
export const REFUSED_TEXT = "e2ee: encryption is enabled but the engine is not open; message not sent";

/** Content types that are ever encrypted. */
export const ENCRYPTABLE = new Set([101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 114, 115, 117]);

export interface EncryptionDeps {
  engine: Engine;
  files: CoreFiles;
  clock: Clock;
  log: Logger;
  hostlog: HostLog;
  randomBytes?: () => Uint8Array;
}

/** What one sign-in gives the encryption side. */
export interface SignIn {
  ctx: Context;
  config: LoginConfig;
  dir: directory;
  hooks: ManagerHooks;
}

export class Encryption {
  /** The published manager, read by hooks, notices and exports. */
  active: Manager | undefined;
  private current: Manager | undefined;
  private engineHolder: Manager | undefined;
  private readonly engineMu = new Mutex();
  private config: LoginConfig | undefined;
  /** Closed once the sign-in's first attempt to open a manager ended (published or failed). */
  private opening: Signal | undefined;

  constructor(readonly deps: EncryptionDeps) {}

  /** Starts the sign-in's start-up task and returns at once. */
  initE2EE(signIn: SignIn): Promise<void> {
    this.config = signIn.config;
    this.opening = new Signal();
    // The manager's own requests each get a fresh operation id; an export's carry the export's.
    const [ctx] = signIn.ctx.withOperationID("");
    return this.startup({ ...signIn, ctx });
  }

  private async startup(signIn: SignIn): Promise<void> {
    const { ctx } = signIn;
    const opening = this.opening;
    try {
      for (let restart = false; ; restart = true) {
        const manager = await this.openE2EE(signIn, opening);
        if (!manager) return;
        if (restart) manager.mayRetire = false;
        if (ctx.done) {
          await this.closeEngine(manager);
          return;
        }
        this.current = manager;
        manager.hooks = signIn.hooks;
        this.active = manager;
        opening?.close();
        const end = await manager.Run(ctx);
        if (end?.text !== RETIRED_TEXT) return;
        if (this.active === manager) this.active = undefined;
        if (this.current === manager) this.current = undefined;
        await this.closeEngine(manager);
      }
    } catch (fault) {
      this.deps.log.warn(ctx.operationID, "e2ee init panic, continuing without e2ee", {
        error: String(fault),
      });
    } finally {
      opening?.close();
    }
  }

  /** Creates a manager, retrying on the back-off until it opens or the session ends. */
  private async openE2EE(signIn: SignIn, opening: Signal | undefined): Promise<Manager | undefined> {
    const { log } = this.deps;
    const managerDeps: ManagerDeps = { ...this.deps, dir: signIn.dir };
    for (let retries = 0; ; retries++) {
      if (retries > 0 && (await pauseUnless(this.deps.clock, retryWait(retries - 1), signIn.ctx))) {
        log.info("", "e2ee init stopped, session ended");
        return undefined;
      }
      const opened = await this.underEngineLock(async () => {
        const made = await NewManager(signIn.config, managerDeps);
        if (made.ok) this.engineHolder = made.value;
        return made;
      });
      if (opened.ok) {
        if (retries > 0) log.info("", "e2ee init recovered on retry", { attempt: retries });
        return opened.value;
      }
      // Received batches stop waiting for a manager that is not coming soon.
      opening?.close();
      if (retries > 0)
        log.warn("", "e2ee init retry failed, still trying", { attempt: retries, error: opened.error.text });
    }
  }

  // Opening and closing the one native engine never interleave, so a stale task's close can never
  // land after a newer sign-in opened its engine.
  private async underEngineLock<T>(work: () => Promise<T>): Promise<T> {
    const release = await this.engineMu.lock();
    try {
      return await work();
    } finally {
      release();
    }
  }

  private closeEngine(manager: Manager): Promise<void> {
    return this.underEngineLock(async () => {
      if (this.engineHolder !== manager) return;
      this.engineHolder = undefined;
      await manager.engine.Close();
    });
  }

  /**
   * The active manager; while the sign-in is still opening its first one, waits for it (at most
   * `limitMs`), so messages synced right after sign-in are opened or kept locked by it rather than
   * stored as they came.
   */
  async awaitActive(ctx: Context, limitMs: number): Promise<Manager | undefined> {
    const opening = this.opening;
    if (this.active || !opening || opening.isClosed) return this.active;
    const [limit, cancel] = ctx.withTimeout(this.deps.clock, limitMs);
    await Promise.race([opening.closed, new Promise<void>((resolve) => limit.onDone(() => resolve()))]);
    cancel();
    return this.active;
  }

  /** The link is back and the server answers: the running manager does at once what waited for it. */
  linkBack(): void {
    this.active?.linkBack();
  }

  /** Sign-out: withdraws the active manager and closes its engine. */
  async signOut(): Promise<void> {
    const manager = this.current;
    this.active = undefined;
    this.current = undefined;
    this.config = undefined;
    this.opening?.close();
    this.opening = undefined;
    if (manager) await this.closeEngine(manager);
  }

  /**
   * Whether a message must not go out in clear: encryption is on (or the conversation already has a
   * key group in this user's ".groups" file) while no manager runs.
   */
  RefuseSend(
    conversationID: string,
    contentType: number,
    sessionType: number,
    groupEncrypted: boolean,
  ): boolean {
    const config = this.config;
    if (!config || this.active) return false;
    if (!ENCRYPTABLE.has(contentType)) return false;
    if (sessionType !== 1 && sessionType !== 2 && sessionType !== 3) return false;
    if (config.E2EEEnabled && (sessionType === 1 || groupEncrypted)) return true;
    return this.groupsFileHolds(config, conversationID);
  }

  private groupsFileHolds(config: LoginConfig, conversationID: string): boolean {
    if (config.UserID === "" || config.DataDir === "") return false;
    const { files } = this.deps;
    const record = readDeviceRecord(
      files,
      filePath(config.DataDir, stemFor(config.UserID, undefined), ".device"),
    );
    const groups = filePath(config.DataDir, stemFor(config.UserID, record?.state), ".groups");
    return groupsFileHolds(files, groups, conversationID);
  }

  /** The registered device id, polled every 250 ms; empty when the limit or the context ends first. */
  async AwaitRegistered(ctx: Context, limitMs: number): Promise<string> {
    const { clock } = this.deps;
    const [limit, cancel] = ctx.withTimeout(clock, limitMs);
    try {
      for (;;) {
        const manager = this.active;
        if (manager && manager.ready.isClosed && manager.deviceID !== "") return manager.deviceID;
        if (await pauseUnless(clock, REGISTERED_POLL_MS, limit)) return "";
      }
    } finally {
      cancel();
    }
  }
}

export type { ImError };

import { appLog } from "../log/appLog";
import { errorText } from "../errorText";
import { shell as defaultShell, type Shell, type UpdateMetadata } from "../shell/shell";
import { readKey, writeKey } from "../storage";
import { StorageKeys } from "../storageKeys";
import { createStore } from "../store/store";
import { browserTimers, type Timers } from "../time/timers";

export type UpdateStage =
  "idle" | "checking" | "uptodate" | "available" | "downloading" | "installing" | "error";

export interface UpdateState {
  stage: UpdateStage;
  /** The offered version. */
  version: string;
  /** Release notes of the offered version ("" when none). */
  notes: string;
  downloaded: number;
  /** Bytes to download; 0 = unknown. */
  total: number;
  error: string;
  /** The running program's version as the shell reports it; "" when it cannot be read. */
  currentVersion: string;
  /** Whether the current or last check was started by the user. */
  manual: boolean;
}

export const UPDATE_TIMING = {
  firstCheckMs: 8_000,
  dueTestMs: 900_000,
  /** After a check starts, the next automatic one is due this much later. */
  recheckMs: 21_600_000,
  /** After the user puts an offered update off. */
  deferMs: 86_400_000,
};

export interface UpdaterDeps {
  shell: Shell;
  timers: Timers;
  now: () => number;
  log: (line: string) => void;
  timing: typeof UPDATE_TIMING;
}

const initialState: UpdateState = {
  stage: "idle",
  version: "",
  notes: "",
  downloaded: 0,
  total: 0,
  error: "",
  currentVersion: "",
  manual: false,
};

// Update checks in the background and on request, the offer, the download and the install. The check
// generation is the only guard between a running check and the user's dismissal or skip: every check,
// skip and dismissal raises it, and a check whose generation is no longer current drops its answer.
export function createUpdater(overrides: Partial<UpdaterDeps> = {}) {
  const deps: UpdaterDeps = {
    shell: defaultShell,
    timers: browserTimers,
    now: Date.now,
    log: appLog,
    timing: UPDATE_TIMING,
    ...overrides,
  };
  const store = createStore<UpdateState>({ ...initialState });
  let pending: UpdateMetadata | null = null;
  let generation = 0;
  let nextDue = 0;

  const release = (handle: UpdateMetadata | null) => {
    if (handle) deps.shell.resources.close(handle.rid).catch(() => undefined);
  };
  const releasePending = () => {
    release(pending);
    pending = null;
  };

  async function check(manual: boolean): Promise<void> {
    const { stage } = store.get();
    if (stage !== "idle" && stage !== "uptodate" && stage !== "error") return;
    const mine = ++generation;
    nextDue = deps.now() + deps.timing.recheckMs;
    store.set(manual ? { manual, error: "", stage: "checking" } : { manual, error: "" });
    let found: UpdateMetadata | null;
    try {
      found = await deps.shell.updater.check();
    } catch (failure) {
      if (generation !== mine) return;
      releasePending();
      if (manual) store.set({ stage: "error", error: errorText(failure) });
      else {
        deps.log(`update check failed: ${errorText(failure)}`);
        store.set({ stage: "idle" });
      }
      return;
    }
    if (generation !== mine) {
      release(found);
      return;
    }
    if (!found) {
      releasePending();
      store.set({ stage: manual ? "uptodate" : "idle" });
      return;
    }
    if (!manual && found.version === readKey(StorageKeys.updateSkipped)) {
      release(found);
      store.set({ stage: "idle" });
      return;
    }
    if (pending && pending.rid !== found.rid) release(pending);
    pending = found;
    store.set({
      stage: "available",
      version: found.version,
      notes: found.body ?? "",
      downloaded: 0,
      total: 0,
    });
  }

  async function install(): Promise<void> {
    const handle = pending;
    if (!handle) return;
    store.set({ stage: "downloading", downloaded: 0, total: 0, error: "" });
    try {
      await deps.shell.updater.downloadAndInstall(handle.rid, (message) => {
        if (message.event === "Started")
          store.set({ total: message.data?.contentLength ?? 0, downloaded: 0 });
        else if (message.event === "Progress") {
          store.set({ downloaded: store.get().downloaded + (message.data?.chunkLength ?? 0) });
        } else if (message.event === "Finished") store.set({ stage: "installing" });
      });
    } catch (failure) {
      releasePending();
      store.set({ stage: "error", error: errorText(failure), manual: true });
      return;
    }
    // Normally the installer has already ended this process.
    await deps.shell.process
      .restart()
      .catch((failure) => deps.log(`update restart failed: ${errorText(failure)}`));
  }

  function skipVersion(): void {
    const { version } = store.get();
    if (version !== "") writeKey(StorageKeys.updateSkipped, version);
    generation++;
    releasePending();
    store.set({ stage: "idle" });
  }

  function dismiss(): void {
    const { stage } = store.get();
    if (stage === "downloading" || stage === "installing") return;
    if (stage === "available") nextDue = deps.now() + deps.timing.deferMs;
    generation++;
    releasePending();
    store.set({ stage: "idle", error: "" });
  }

  // Started once when the root mounts; the returned function cancels both timers.
  function startScheduler(): () => void {
    deps.shell.app.version().then(
      (version) => store.set({ currentVersion: typeof version === "string" ? version : "" }),
      () => store.set({ currentVersion: "" }),
    );
    const first = deps.timers.setTimeout(() => void check(false), deps.timing.firstCheckMs);
    const due = deps.timers.setInterval(() => {
      if (deps.now() >= nextDue) void check(false);
    }, deps.timing.dueTestMs);
    return () => {
      deps.timers.clearTimeout(first);
      deps.timers.clearInterval(due);
    };
  }

  return { store, check, install, skipVersion, dismiss, startScheduler };
}

export type Updater = ReturnType<typeof createUpdater>;

// The page's one updater.
export const updateStore: Updater = createUpdater();

export const updateScheduler = (): (() => void) => updateStore.startScheduler();

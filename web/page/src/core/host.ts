import { DatabaseClient, spawnDatabaseWorker } from "@zelquin/worker";
import { errorText } from "../errorText";
import { translate } from "../i18n/locale";
import { nativeInvoke } from "../ipc/ipc";
import { markStep, nextPaint } from "../app/startupMarks";
import { appLog } from "../log/appLog";
import { pageStorage } from "../storage";
import { sleep } from "../time/timers";
import { showToast } from "../ui/toastStore";
import {
  CORE_DATA_DIR,
  createImClient,
  type ClientDeps,
  type ClientOptions,
  type DatabaseSeam,
  type ImClient,
} from "./client/imClient";
import { createCoreFs, type CoreFs } from "./coreFs";
import { createCoreWatch } from "./coreWatch";
import { databaseSeam, deferredDatabaseClient } from "./database";
import { installMlsBridge } from "./mlsBridge";
import { evaluateModule, loadCoreModule, pageCaches, pruneWasmCache } from "./moduleCache";
import { createReconnector } from "./reconnector";
import type { RetryDeps } from "./retry";

// The page's host of the IM core: the core's file system, the engine bridge and the log hook on the
// global object, the core bundle started through the client wrapper, and the watch over it.

/**
 * Build fingerprint of the IM core bundle, set by the page's build from the core it ships (never kept by
 * hand); its query gives every build its own cache entry.
 */
export const CORE_FINGERPRINT: string = __IMCORE_FINGERPRINT__;
export const CORE_MODULE_PATH = `/imcore.js?v=${CORE_FINGERPRINT}`;
export const SQL_WASM_PATH = "/sql-wasm.wasm";

// The core's log lines, through the page's log.
export function zqLog(text: string): void {
  appLog(`core: ${text}`);
}

export function installZqLog(): void {
  (globalThis as Record<string, unknown>).zqLog = zqLog;
}

// Installed as the global `fs` unless a core file system is already there.
export function installCoreFs(): CoreFs {
  const existing = (globalThis as Record<string, unknown>).fs as CoreFs | undefined;
  if (existing && typeof existing.outputLines === "function") return existing;
  const fs = createCoreFs({ storage: pageStorage(), now: Date.now, console });
  (globalThis as Record<string, unknown>).fs = fs;
  return fs;
}

// A wrapper made before the host starts (startCoreHost hands it the worker) has no database: the
// core's login fails with this rather than pretending.
const noDatabase: DatabaseSeam = {
  installPageFunctions: () => undefined,
  connected: () => Promise.reject(new Error("database worker not available")),
  call: () => Promise.reject(new Error("database worker not available")),
};

let client: ImClient | null = null;

// Evaluates the core's bundle once `ready` settles, fetching it then or, with `fetchFirst`, at once.
const loadCoreAfter =
  (ready: () => Promise<void>, fetchFirst = false) =>
  (path: string) =>
    loadCoreModule(
      path,
      { caches: pageCaches(), fetch: (...args) => fetch(...args), evaluate: evaluateModule },
      ready,
      fetchFirst,
    );

// The page has one wrapper: later calls answer the first one unchanged.
export function getImClient(options: ClientOptions = {}, deps: Partial<ClientDeps> = {}): ImClient {
  client ??= createImClient(options, {
    database: noDatabase,
    // The core's bundle is fetched and evaluated once the first frame has painted: nothing on it waits
    // for the core, and evaluating it first held that paint back.
    loadCore: loadCoreAfter(nextPaint),
    sleep,
    console,
    ...deps,
  });
  return client;
}

export const reconnector = createReconnector({
  reconnect: () => getImClient().networkStatusChanged(),
  now: Date.now,
  log: appLog,
});

// A send or upload that timed out asks this reconnector (folded with others within 2 s) before its retry.
export const pageRetryDeps: RetryDeps = {
  reconnect: (reason) => reconnector.requestFailed(reason),
  sleep,
  log: appLog,
};

// The database worker. With an account to restore (`restoreUserID`) it starts now and is asked to
// connect, so the channel is ready by the login, and opens that account's database ahead, beside the
// core's start, for the core's own open at its login to take; without one it waits for the first
// sign-in, and the sign-in screen carries neither the worker nor the engine. Either way the worker
// compiles the SQLite engine as it starts.
export function startDatabase(restoreUserID?: string): DatabaseSeam {
  const client = new DatabaseClient({ spawn: spawnDatabaseWorker });
  if (restoreUserID === undefined) return databaseSeam(deferredDatabaseClient(client));
  const seam = databaseSeam(client);
  client
    .ready()
    .then(() => markStep("worker-connected"))
    .catch((error) => appLog(`database: worker did not connect: ${String(error?.message ?? error)}`));
  void client.call("engineReady").then(
    () => markStep("engine-ready"),
    () => undefined,
  );
  // A failed open here leaves the core's login to open the database itself and report its failure.
  seam.call("prepareDB", restoreUserID, CORE_DATA_DIR).then(
    () => markStep("database-open"),
    (failure) => appLog(`database: opening ahead of the login failed: ${errorText(failure)}`),
  );
  return seam;
}

// Runs once when the page's module loads, before any screen is shown; the core's bundle is evaluated
// once `coreAfter` settles, and fetched then too unless `fetchCoreFirst` (a screen that waits for it).
export function startCoreHost(
  database: DatabaseSeam = startDatabase(),
  coreAfter: () => Promise<void> = nextPaint,
  fetchCoreFirst = false,
): ImClient {
  installZqLog();
  const fs = installCoreFs();
  installMlsBridge(nativeInvoke);
  appLog(`core: build ${CORE_FINGERPRINT}`);
  void pruneWasmCache([CORE_MODULE_PATH, SQL_WASM_PATH], pageCaches()).then((count) => {
    if (count > 0) appLog(`core: dropped ${count} stale cached wasm`);
  });
  const started = getImClient(
    { coreWasmPath: CORE_MODULE_PATH, sqlWasmPath: SQL_WASM_PATH },
    { database, loadCore: loadCoreAfter(coreAfter, fetchCoreFirst) },
  );
  const watch = createCoreWatch({
    now: Date.now,
    log: appLog,
    outputLines: fs.outputLines,
    alertStopped: () => showToast(translate("core_stopped"), true),
    reload: () => location.reload(),
    localTime: (ms) => new Date(ms).toLocaleString(),
  });
  void watch.arm(started.wasmInitializedPromise);
  void started.wasmInitializedPromise.then((runtime) => runtime && markStep("core-running"));
  return started;
}

import {
  COMMON_EVENT_FUNC,
  coreGlobal,
  newOperationId,
  type CommonEventFunc,
  type CoreEventRecord,
  type CoreExport,
  type CoreModule,
  type CoreRuntime,
  type IMConfig,
} from "../contract";
import {
  coreArguments,
  eventNameOf,
  isMessageCreator,
  METHODS,
  type MethodName,
  type MethodRule,
} from "./methods";

/** A successful call: `data` is the core's result, parsed from JSON when parsing is on. */
export interface CallResult<T = unknown> {
  operationID: string;
  event: string;
  data: T;
}

/** A failed call: the call's record merged with the failure's fields (errCode and errMsg for the core's). */
export type CallFailure = { operationID: string; event: string } & Record<string, unknown>;

export type EventHandler = (record: CoreEventRecord) => void;

export interface LoginParams {
  userID: string;
  token: string;
  platformID: number;
  apiAddr: string;
  wsAddr: string;
  logLevel?: number;
  isLogStandardOutput?: boolean;
  logFilePath?: string;
  isExternalExtensions?: boolean;
  e2eeEnabled?: boolean;
  e2eeDeviceID?: string;
  tryParse?: boolean;
}

/** The database worker as the client needs it (page functions, channel, file map). */
export interface DatabaseSeam {
  /** Installs the page functions the core calls for its database; logs each call when asked. */
  installPageFunctions(logCalls: boolean): void;
  /** Settles when the worker acknowledged the channel; rejects when it did not in time. */
  connected(): Promise<void>;
  /** Calls a worker method (fileMapSet, fileMapClear, setSqlWasmPath, exportDB …). */
  call(method: string, ...params: unknown[]): Promise<unknown>;
}

export interface ClientOptions {
  coreWasmPath?: string;
  sqlWasmPath?: string;
  /** Logs every call, result, error and event to the console ("SDK =>"); they carry tokens and text. */
  debug?: boolean;
}

export interface ClientDeps {
  database: DatabaseSeam;
  /** Fetches and evaluates the core bundle, which installs the core's globals. */
  loadCore: (path: string) => Promise<CoreModule>;
  sleep: (ms: number) => Promise<void>;
  console: Pick<Console, "log" | "error">;
}

/** The data folder the core's configuration names: its database file is "/sql/./" + the user id. */
export const CORE_DATA_DIR = "./";

/** Started core: settled 100 ms after the bundle ran. */
export const CORE_SETTLE_MS = 100;

type Methods = {
  [K in MethodName]: (typeof METHODS)[K] extends { param: false }
    ? (operationID?: string) => Promise<CallResult>
    : (param?: unknown, operationID?: string) => Promise<CallResult>;
};

function failureFields(failure: unknown): Record<string, unknown> {
  if (failure instanceof Error) return { message: failure.message };
  if (failure !== null && typeof failure === "object") return { ...(failure as Record<string, unknown>) };
  if (typeof failure === "string") return { message: failure };
  return {};
}

function parsed(value: unknown): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

// The page's one way to the IM core: starts the core, turns parameter records into the exports'
// positional arguments, wraps each call in a uniform result record, and fans the core's single event
// callback out to named handlers.
export function createImClient(options: ClientOptions, deps: ClientDeps) {
  const debug = options.debug ?? import.meta.env.DEV;
  const handlers = new Map<string, EventHandler[]>();
  let tryParse = true;
  let exited = false;
  const log = (...items: unknown[]) => {
    if (debug) deps.console.log("SDK =>", ...items);
  };

  deps.database.installPageFunctions(debug);
  if (options.sqlWasmPath) {
    deps.database
      .call("setSqlWasmPath", options.sqlWasmPath)
      .catch((error) => log("setSqlWasmPath failed", error));
  }

  const wasmInitializedPromise: Promise<CoreRuntime | null> = (async () => {
    try {
      const module = await deps.loadCore(options.coreWasmPath ?? "/imcore.wasm");
      await deps.sleep(CORE_SETTLE_MS);
      const runtime: CoreRuntime = module.runtime ?? {};
      runtime.exited?.then(
        () => (exited = true),
        () => (exited = true),
      );
      return runtime;
    } catch (error) {
      deps.console.error("Failed to initialize WASM:", error);
      return null;
    }
  })();

  async function runningCore(record: CallFailure): Promise<void> {
    const runtime = await wasmInitializedPromise;
    if (!runtime || exited) throw record;
  }

  function emit(event: string, record: CoreEventRecord): void {
    for (const handler of [...(handlers.get(event) ?? [])]) handler(record);
  }

  function onCoreEvent(text: string): void {
    try {
      const record = JSON.parse(text) as CoreEventRecord;
      if (tryParse && "data" in record) record.data = parsed(record.data);
      log("event", record);
      emit(record.event, record);
    } catch (error) {
      deps.console.error("IM core event dropped:", error);
    }
  }

  // One wrapped call: the result record, or the call's record merged with the failure.
  async function wrap(
    method: string,
    operationID: string,
    run: (record: CallFailure) => Promise<unknown>,
  ): Promise<CallResult> {
    const record = { operationID, event: eventNameOf(method) };
    try {
      const result = await run(record);
      const data = tryParse ? parsed(result) : result;
      log("result", method, operationID, data);
      return { ...record, data };
    } catch (failure) {
      log("error", method, operationID, failure);
      throw failure === record ? record : { ...record, ...failureFields(failure) };
    }
  }

  // A call of one core export: the operation id first, then the mapped arguments.
  function invoke(method: string, rule: MethodRule, param: unknown, operationID = newOperationId()) {
    return wrap(method, operationID, async (record) => {
      await runningCore(record);
      const args = await coreArguments(rule, param, { fileMapSet });
      const name = rule.core ?? method;
      const exported = coreGlobal(name);
      if (typeof exported !== "function") throw new Error(`${name} is not exported by the IM core`);
      log("call", method, operationID, args);
      const result = await (exported as CoreExport)(operationID, ...args);
      return (rule.first || isMessageCreator(method)) && Array.isArray(result) ? result[0] : result;
    });
  }

  function fileMapSet(uuid: string, file: Blob): Promise<unknown> {
    return deps.database.call("fileMapSet", uuid, file);
  }

  async function login(params: LoginParams, operationID: string = newOperationId()): Promise<unknown> {
    await deps.database.connected();
    // The SQLite engine is a large module: the core's open of its database must not be the call that
    // waits for it to compile, which on a busy machine outlasts the core's time limit for a page call.
    await deps.database.call("engineReady").catch((error) => log("engineReady failed", error));
    await runningCore({ operationID, event: "Login", message: "the IM core is not running" });
    (coreGlobal(COMMON_EVENT_FUNC) as CommonEventFunc)(onCoreEvent);
    const config: IMConfig = {
      platformID: params.platformID,
      apiAddr: params.apiAddr,
      wsAddr: params.wsAddr,
      dataDir: CORE_DATA_DIR,
      logLevel: params.logLevel ? params.logLevel : 5,
      isLogStandardOutput: params.isLogStandardOutput ?? debug,
      logFilePath: params.logFilePath ?? "./",
      isExternalExtensions: params.isExternalExtensions === true,
      e2eeEnabled: params.e2eeEnabled === true,
      e2eeDeviceID: params.e2eeDeviceID ? params.e2eeDeviceID : "",
    };
    tryParse = params.tryParse ?? true;
    const initSDK = coreGlobal("initSDK") as CoreExport;
    const coreLogin = coreGlobal("login") as CoreExport;
    log("call", "login", operationID, params.userID);
    // The configuration is kept by the core for the login that follows; its answer is not awaited.
    initSDK(operationID, JSON.stringify(config)).catch((error) => log("initSDK failed", error));
    return await coreLogin(operationID, params.userID, params.token);
  }

  const methods = Object.fromEntries(
    Object.entries(METHODS).map(([name, rule]: [string, MethodRule]) => [
      name,
      rule.param === false
        ? (operationID?: string) => invoke(name, rule, undefined, operationID)
        : (param?: unknown, operationID?: string) => invoke(name, rule, param, operationID),
    ]),
  ) as Methods;

  return {
    ...methods,
    wasmInitializedPromise,
    login,
    // The file map is emptied first, so a failed core logout still drops the picked files.
    async logout(operationID?: string): Promise<CallResult> {
      await deps.database.call("fileMapClear").catch((error) => log("fileMapClear failed", error));
      return methods.logout(operationID);
    },
    on(event: string, handler: EventHandler): void {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
    },
    off(event: string, handler: EventHandler): void {
      const list = handlers.get(event) ?? [];
      const index = list.indexOf(handler);
      if (index >= 0) handlers.set(event, [...list.slice(0, index), ...list.slice(index + 1)]);
    },
    emit,
    fileMapSet,
    exportDB: (operationID: string = newOperationId()) =>
      wrap("exportDB", operationID, () => deps.database.call("exportDB")),
  };
}

export type ImClient = ReturnType<typeof createImClient>;

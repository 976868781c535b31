import { CORE_EXPORTS, type CoreModule, type CoreRuntime } from "./contract";
import type { ClientDeps, DatabaseSeam } from "./client/imClient";

type Handler = (...args: unknown[]) => unknown;

// A stand-in for the IM core bundle: installs `commonEventFunc` and exports on the global object as
// the bundle does, answers from handlers a test sets, records every call (operation id first), and
// sends events through the installed callback. Unset exports answer null.
export class FakeCore {
  readonly calls: Array<{ name: string; operationID: string; args: unknown[] }> = [];
  private readonly handlers = new Map<string, Handler>();
  private eventCallback: ((text: string) => void) | null = null;
  private readonly installed: string[] = [];
  private stop: ((code?: unknown) => void) | null = null;
  readonly runtime: CoreRuntime = {
    exited: new Promise((resolve) => (this.stop = resolve)),
    exit: () => this.stop?.(),
  };

  constructor(private readonly exportNames: readonly string[] = CORE_EXPORTS) {}

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    if (this.installed.length > 0) this.installOne(name);
    return this;
  }

  /** What evaluating the bundle does: the globals appear. */
  install(): CoreModule {
    const target = globalThis as Record<string, unknown>;
    target.commonEventFunc = (callback: (text: string) => void) => (this.eventCallback = callback);
    this.installed.push("commonEventFunc");
    for (const name of new Set([
      ...this.exportNames,
      ...this.handlers.keys(),
      "initSDK",
      "login",
      "logout",
    ])) {
      this.installOne(name);
    }
    return { runtime: this.runtime };
  }

  private installOne(name: string): void {
    if (this.installed.includes(name)) return;
    this.installed.push(name);
    (globalThis as Record<string, unknown>)[name] = async (operationID: string, ...args: unknown[]) => {
      this.calls.push({ name, operationID, args });
      const handler = this.handlers.get(name);
      return handler ? await handler(...args) : null;
    };
  }

  uninstall(): void {
    const target = globalThis as Record<string, unknown>;
    for (const name of this.installed.splice(0)) delete target[name];
    this.eventCallback = null;
  }

  /** Sends one event record through the callback the page installed. */
  emit(
    event: string,
    data?: unknown,
    fields: { errCode?: number; errMsg?: string; operationID?: string } = {},
  ): void {
    const record: Record<string, unknown> = { event, errCode: 0, errMsg: "", operationID: "", ...fields };
    if (data !== undefined) record.data = data;
    this.eventCallback?.(JSON.stringify(record));
  }

  callsOf(name: string): unknown[][] {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  exit(code: number): void {
    this.runtime.exit?.(code);
  }
}

/** A database worker that connects at once and records its calls. */
export class FakeDatabase implements DatabaseSeam {
  readonly calls: Array<{ method: string; params: unknown[] }> = [];
  pageFunctionsLogged: boolean | null = null;
  failing = new Map<string, unknown>();

  installPageFunctions(logCalls: boolean): void {
    this.pageFunctionsLogged = logCalls;
  }

  connected(): Promise<void> {
    return Promise.resolve();
  }

  async call(method: string, ...params: unknown[]): Promise<unknown> {
    this.calls.push({ method, params });
    if (this.failing.has(method)) throw this.failing.get(method);
    return "{}";
  }

  methods(): string[] {
    return this.calls.map((call) => call.method);
  }
}

// Client dependencies over a fake core and database: no network, no wait.
export function fakeClientDeps(
  core: FakeCore,
  database = new FakeDatabase(),
): ClientDeps & { database: FakeDatabase } {
  return {
    database,
    loadCore: async () => core.install(),
    sleep: async () => undefined,
    console: { log: () => undefined, error: () => undefined },
  };
}

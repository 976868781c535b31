import { errorText } from "../errorText";

export const RECONNECT_FOLD_MS = 2_000;
/** Shorter absences stay inside one ping period of the core's connection, which keeps it alive. */
export const PING_PERIOD_MS = 24_000;

export interface ReconnectorDeps {
  /** The IM core's networkStatusChanged. */
  reconnect: () => Promise<unknown>;
  now: () => number;
  log: (line: string) => void;
}

// Asks the IM core to reconnect at once when the network changes, when the page comes back after a
// long absence, or when a request timed out. Requests less than 2 s after the last start fold into it.
export function createReconnector(deps: ReconnectorDeps) {
  let hiddenAt = 0;
  let lastStart = 0;
  let inFlight: Promise<void> | null = null;
  let started = 0;

  function request(reason: string): Promise<void> | null {
    const now = deps.now();
    if (lastStart !== 0 && now - lastStart < RECONNECT_FOLD_MS) {
      deps.log(`conn: ${reason} folded (${now - lastStart}ms after the last)`);
      return inFlight;
    }
    lastStart = now;
    started++;
    deps.log(`conn: reconnect (${reason})`);
    const running: Promise<void> = deps.reconnect().then(
      () => undefined,
      (error) => deps.log(`conn: reconnect FAILED (${reason}): ${errorText(error)}`),
    );
    inFlight = running;
    void running.then(() => {
      if (inFlight === running) inFlight = null;
    });
    return running;
  }

  return {
    pageHidden(): void {
      if (hiddenAt === 0) hiddenAt = deps.now();
    },
    pageVisible(): Promise<void> | null {
      if (hiddenAt === 0) return null;
      const away = deps.now() - hiddenAt;
      hiddenAt = 0;
      if (away < PING_PERIOD_MS) {
        deps.log(`conn: back after ${away}ms — inside one ping period, core kept it alive`);
        return null;
      }
      return request(`resumed after ${Math.round(away / 1000)}s away`);
    },
    networkChanged: () => request("network changed"),
    requestFailed: (reason: string) => request(reason),
    reconnects: () => started,
  };
}

export type Reconnector = ReturnType<typeof createReconnector>;

// Bound once per page load, at the first sign-in.
export function bindReconnectorEvents(
  reconnector: Reconnector,
  target: Window & typeof globalThis = window,
): void {
  target.document.addEventListener("visibilitychange", () => {
    if (target.document.visibilityState === "hidden") reconnector.pageHidden();
    else void reconnector.pageVisible();
  });
  target.addEventListener("focus", () => void reconnector.pageVisible());
  target.addEventListener("online", () => void reconnector.networkChanged());
}

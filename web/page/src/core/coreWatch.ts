import { errorText } from "../errorText";
import { parseStoredJson, readKey, writeKey } from "../storage";
import { StorageKeys } from "../storageKeys";
import type { CoreRuntime } from "./contract";

export const EXCERPT_LINES = 80;
export const RELOAD_WINDOW_MS = 600_000;
export const RELOADS_BEFORE_GIVING_UP = 2;
export const REPORT_WITHIN_MS = 86_400_000;
export const REPORT_EXCERPT_LINES = 30;

export interface StopRecord {
  at: number;
  reason: string;
  excerpt: string[];
}

export interface CoreWatchDeps {
  now: () => number;
  log: (line: string) => void;
  /** The core's last output lines, oldest first. */
  outputLines: () => readonly string[];
  /** Shows the could-not-recover alert. */
  alertStopped: () => void;
  reload: () => void;
  localTime: (ms: number) => string;
}

// The excerpt of a stop: from the last line on standard error that reports a panic or fatal error,
// else the last 80 lines; at most 80 lines.
export function stopExcerpt(lines: readonly string[]): string[] {
  let start = Math.max(0, lines.length - EXCERPT_LINES);
  for (let index = lines.length - 1; index >= 0; index--) {
    if (/^! (panic|fatal error)\b/.test(lines[index]!)) {
      start = index;
      break;
    }
  }
  return lines.slice(start, start + EXCERPT_LINES);
}

function describe(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return JSON.stringify(failure) ?? errorText(failure);
}

function readJson(key: string): unknown {
  const raw = readKey(key);
  return raw === null ? null : (parseStoredJson(raw) ?? null);
}

// Watches the IM core: a stop is recorded with an excerpt of its last output and reloads the page,
// unless it already stopped twice in the last 10 minutes.
export function createCoreWatch(deps: CoreWatchDeps) {
  function reportPreviousStop(): void {
    const record = readJson(StorageKeys.coreFatal) as Partial<StopRecord> | null;
    if (!record || typeof record.at !== "number" || deps.now() - record.at > REPORT_WITHIN_MS) return;
    deps.log(
      `core: previous stop at ${deps.localTime(record.at)} (${String(record.reason)}), recovered by reload`,
    );
    const excerpt = Array.isArray(record.excerpt) ? record.excerpt : [];
    for (const line of excerpt.slice(0, REPORT_EXCERPT_LINES)) deps.log(`  ${String(line)}`);
  }

  function stopped(reason: string): void {
    const excerpt = stopExcerpt(deps.outputLines());
    const now = deps.now();
    writeKey(StorageKeys.coreFatal, JSON.stringify({ at: now, reason, excerpt }));
    deps.log(`core: STOPPED (${reason}) — ${excerpt[0] ?? "it wrote nothing before stopping"}`);
    const history = readJson(StorageKeys.coreReloads);
    const recent = (Array.isArray(history) ? history : []).filter(
      (time): time is number => typeof time === "number" && now - time < RELOAD_WINDOW_MS,
    );
    if (recent.length >= RELOADS_BEFORE_GIVING_UP) {
      deps.log(
        `core: stopped ${recent.length + 1} times in ${RELOAD_WINDOW_MS / 60_000} min — not reloading again`,
      );
      deps.alertStopped();
      return;
    }
    writeKey(StorageKeys.coreReloads, JSON.stringify([...recent, now]));
    deps.reload();
  }

  async function arm(started: Promise<CoreRuntime | null> | null): Promise<void> {
    reportPreviousStop();
    if (!started) {
      deps.log("core: NOT watched — the SDK gave no wasm handle; a stop will not recover");
      return;
    }
    let runtime: CoreRuntime | null;
    try {
      runtime = await started;
    } catch (failure) {
      deps.log(`core: NOT watched — wasm failed to start: ${describe(failure)}`);
      return;
    }
    if (!runtime || !runtime.exited) {
      deps.log("core: NOT watched — the runtime exposes no exit to hook; a stop will not recover");
      return;
    }
    let exitCode: number | null = null;
    const exit = runtime.exit;
    if (exit) {
      runtime.exit = (code: number) => {
        exitCode = code;
        exit.call(runtime, code);
      };
    }
    writeKey(StorageKeys.coreWatchArmed, String(deps.now()));
    deps.log("core: watching for a stop");
    const stop = () => stopped(exitCode === null ? "exited" : `exit code ${exitCode}`);
    runtime.exited.then(stop, stop);
  }

  return { arm, stopped };
}

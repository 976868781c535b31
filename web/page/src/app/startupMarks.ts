import { useLayoutEffect } from "preact/hooks";
import { appLog } from "../log/appLog";
import { sleep } from "../time/timers";

// Moments of the page's start, logged once per page load for the start-up benchmark
// (`make bench-startup`), each when the frame that shows it has been painted. The time is Unix
// milliseconds read from the page's monotonic clock (its time origin plus the time since), so two
// moments of one page load never disagree by a wall-clock step between them.
export type StartupMoment = "first-paint" | "qr-shown" | "chat-shown";

export interface StartupMarkDeps {
  log: (text: string) => void;
  /** Runs the callback once the next frame has been painted. */
  afterPaint: (callback: () => void) => void;
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

const STARTUP_LOG_PREFIX = "startup: ";
const STEP_LOG_PREFIX = "startup-step: ";

export function createStartupMarks(deps: StartupMarkDeps) {
  const marked = new Set<StartupMoment>();
  const stepped = new Set<string>();
  let firstScreen = false;
  const waiting: Array<() => void> = [];
  return {
    mark(moment: StartupMoment): void {
      if (marked.has(moment)) return;
      marked.add(moment);
      deps.afterPaint(() => {
        deps.log(`${STARTUP_LOG_PREFIX}${moment} ${deps.now().toFixed(1)}`);
        if (moment === "first-paint" || firstScreen) return;
        firstScreen = true;
        for (const resolve of waiting.splice(0)) resolve();
      });
    },
    /**
     * Logs a step of the start (the worker connected, the core running, the login done …) at once, the
     * first time only: the benchmark prints where the time between the moments went.
     */
    step(name: string): void {
      if (stepped.has(name)) return;
      stepped.add(name);
      deps.log(`${STEP_LOG_PREFIX}${name} ${deps.now().toFixed(1)}`);
    },
    /**
     * Settles once the first screen (the QR code or the chat screen) has painted, or after `boundMs` at
     * the latest, so that a screen that never comes holds nothing back for long.
     */
    firstScreenShown(boundMs: number): Promise<void> {
      if (firstScreen) return Promise.resolve();
      return Promise.race([new Promise<void>((resolve) => waiting.push(resolve)), deps.sleep(boundMs)]);
    },
  };
}

// A callback queued from an animation frame runs after that frame's paint.
const afterPaint = (callback: () => void) => requestAnimationFrame(() => setTimeout(callback, 0));

/** Settles once the next frame has been painted. */
export const nextPaint = (): Promise<void> => new Promise((resolve) => afterPaint(resolve));

const pageMarks = createStartupMarks({
  log: appLog,
  afterPaint,
  now: () => performance.timeOrigin + performance.now(),
  sleep,
});

export const markStartup = pageMarks.mark;
export const firstScreenShown = pageMarks.firstScreenShown;
export const markStep = pageMarks.step;

/**
 * Marks the moment when the component showing it has mounted and painted: from a layout effect, which
 * runs before the frame that first shows it (an effect runs only after that frame, and the mark would
 * then wait for the next one).
 */
export function useStartupMark(moment: StartupMoment): void {
  useLayoutEffect(() => markStartup(moment), []);
}

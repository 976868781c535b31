import { useEffect } from "preact/hooks";
import { appLog } from "../log/appLog";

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
}

const STARTUP_LOG_PREFIX = "startup: ";

export function createStartupMarks(deps: StartupMarkDeps) {
  const marked = new Set<StartupMoment>();
  return (moment: StartupMoment): void => {
    if (marked.has(moment)) return;
    marked.add(moment);
    deps.afterPaint(() => deps.log(`${STARTUP_LOG_PREFIX}${moment} ${deps.now().toFixed(1)}`));
  };
}

// A callback queued from an animation frame runs after that frame's paint.
const afterPaint = (callback: () => void) => requestAnimationFrame(() => setTimeout(callback, 0));

/** Settles once the next frame has been painted. */
export const nextPaint = (): Promise<void> => new Promise((resolve) => afterPaint(resolve));

export const markStartup = createStartupMarks({
  log: appLog,
  afterPaint,
  now: () => performance.timeOrigin + performance.now(),
});

/** Marks the moment when the component showing it has mounted and painted. */
export function useStartupMark(moment: StartupMoment): void {
  useEffect(() => markStartup(moment), []);
}

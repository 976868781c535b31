import type { Timers } from "../time/timers";

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: unknown };

// Runs the last scheduled job once its delay has passed; scheduling again restarts the wait, and the
// outcome of a job that a later one has replaced is dropped.
export function createLatestRun(timers: Pick<Timers, "setTimeout" | "clearTimeout">) {
  let timer: unknown;
  let generation = 0;
  return {
    schedule<T>(ms: number, job: () => Promise<T>, done: (outcome: Outcome<T>) => void): void {
      timers.clearTimeout(timer);
      const mine = ++generation;
      timer = timers.setTimeout(() => {
        timer = undefined;
        job().then(
          (value) => mine === generation && done({ ok: true, value }),
          (error: unknown) => mine === generation && done({ ok: false, error }),
        );
      }, ms);
    },
    /** Forgets the waiting job and the one running. */
    cancel(): void {
      timers.clearTimeout(timer);
      timer = undefined;
      generation++;
    },
  };
}

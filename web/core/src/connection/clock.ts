// The one seam for time: every pause, limit and retry of the connection goes through a Clock, so
// tests drive it with a fake one instead of sleeping.
export interface Timer {
  cancel(): void;
}

export interface Clock {
  // Milliseconds since 1970.
  now(): number;
  setTimer(delayMs: number, fire: () => void): Timer;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimer(delayMs, fire) {
    const handle = setTimeout(fire, delayMs);
    return { cancel: () => clearTimeout(handle) };
  },
};

// A clock that only moves when told to; timers fire in order of their due time.
export class FakeClock implements Clock {
  private current: number;
  private sequence = 0;
  private readonly timers = new Map<number, { due: number; delay: number; fire: () => void }>();

  constructor(start = Date.UTC(2026, 0, 1)) {
    this.current = start;
  }

  now(): number {
    return this.current;
  }

  setTimer(delayMs: number, fire: () => void): Timer {
    const id = this.sequence++;
    this.timers.set(id, { due: this.current + Math.max(0, delayMs), delay: delayMs, fire });
    return { cancel: () => this.timers.delete(id) };
  }

  // Delays of the timers still waiting, in order of creation.
  pendingDelays(): number[] {
    return [...this.timers.values()].map((timer) => timer.delay);
  }

  // Moves time forward, firing every timer that falls due, and lets promise chains settle between.
  async advance(ms: number): Promise<void> {
    const target = this.current + ms;
    for (;;) {
      await settle();
      let nextId: number | undefined;
      let next: { due: number; fire: () => void } | undefined;
      for (const [id, timer] of this.timers) {
        if (timer.due <= target && (!next || timer.due < next.due)) {
          next = timer;
          nextId = id;
        }
      }
      if (!next || nextId === undefined) break;
      this.timers.delete(nextId);
      this.current = Math.max(this.current, next.due);
      next.fire();
    }
    // Moves run at once (a test's and one that passes short timers) never take time back.
    this.current = Math.max(this.current, target);
    await settle();
  }
}

async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

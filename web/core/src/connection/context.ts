// A cancellation context in the manner of the IM server's clients: an operation id, an optional
// deadline on the injected clock, and an end that children inherit.
import type { Clock, Timer } from "./clock.ts";

export type ContextEnd = "canceled" | "deadline";

export class Context {
  private ended: ContextEnd | undefined;
  private readonly listeners = new Set<(end: ContextEnd) => void>();
  private timer: Timer | undefined;

  private constructor(
    readonly operationID: string,
    readonly deadline: number | undefined,
  ) {}

  static background(operationID = ""): Context {
    return new Context(operationID, undefined);
  }

  get err(): ContextEnd | undefined {
    return this.ended;
  }

  get done(): boolean {
    return this.ended !== undefined;
  }

  // Calls back once when the context ends (at once when it already has); returns an unsubscribe.
  onDone(listener: (end: ContextEnd) => void): () => void {
    if (this.ended) {
      listener(this.ended);
      return () => {};
    }
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private end(reason: ContextEnd): void {
    if (this.ended) return;
    this.ended = reason;
    this.timer?.cancel();
    for (const listener of [...this.listeners]) listener(reason);
    this.listeners.clear();
  }

  private child(operationID: string, deadline: number | undefined): Context {
    const child = new Context(operationID, deadline);
    const unsubscribe = this.onDone((reason) => child.end(reason));
    child.listeners.add(() => unsubscribe());
    return child;
  }

  withOperationID(operationID: string): [Context, () => void] {
    const child = this.child(operationID, this.deadline);
    return [child, () => child.end("canceled")];
  }

  withCancel(): [Context, () => void] {
    const child = this.child(this.operationID, this.deadline);
    return [child, () => child.end("canceled")];
  }

  // The earlier of the parent's deadline and now + timeoutMs.
  withTimeout(clock: Clock, timeoutMs: number): [Context, () => void] {
    const due = clock.now() + timeoutMs;
    const deadline = this.deadline !== undefined && this.deadline <= due ? this.deadline : due;
    const child = this.child(this.operationID, deadline);
    if (deadline === due && !child.done) {
      child.timer = clock.setTimer(timeoutMs, () => child.end("deadline"));
    }
    return [child, () => child.end("canceled")];
  }
}

// Waits for the promise, or gives up with the end of any of the contexts.
export function untilDone<T>(
  promise: Promise<T>,
  ...contexts: Context[]
): Promise<{ value: T } | { ended: Context; reason: ContextEnd }> {
  return new Promise((resolve) => {
    const unsubscribes: Array<() => void> = [];
    let settled = false;
    const finish = (result: { value: T } | { ended: Context; reason: ContextEnd }) => {
      if (settled) return;
      settled = true;
      for (const unsubscribe of unsubscribes) unsubscribe();
      resolve(result);
    };
    for (const context of contexts)
      unsubscribes.push(context.onDone((reason) => finish({ ended: context, reason })));
    void promise.then((value) => finish({ value }));
  });
}

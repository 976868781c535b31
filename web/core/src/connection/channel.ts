// A bounded first-in first-out channel between tasks: senders wait for room, receivers wait for an
// item, and either gives up when one of its contexts ends. Closing wakes every waiter.
import { untilDone, type Context } from "./context.ts";

export type Received<T> = { value: T } | { closed: true } | { ended: Context };

export class Channel<T> {
  private readonly items: T[] = [];
  private readonly receivers: Array<(item: { value: T } | { closed: true }) => void> = [];
  private readonly senders: Array<() => void> = [];
  private shut = false;

  constructor(private readonly capacity: number) {}

  // Puts the item without waiting; false when there is no room or the channel is closed.
  trySend(value: T): boolean {
    if (this.shut) return false;
    const receiver = this.receivers.shift();
    if (receiver) {
      receiver({ value });
      return true;
    }
    if (this.items.length >= this.capacity) return false;
    this.items.push(value);
    return true;
  }

  async send(value: T, ...contexts: Context[]): Promise<"sent" | "closed" | { ended: Context }> {
    for (;;) {
      if (this.shut) return "closed";
      for (const context of contexts) if (context.done) return { ended: context };
      if (this.trySend(value)) return "sent";
      const room = new Promise<void>((resolve) => this.senders.push(resolve));
      const waited = await untilDone(room, ...contexts);
      if ("ended" in waited) return { ended: waited.ended };
    }
  }

  async receive(...contexts: Context[]): Promise<Received<T>> {
    const ready = this.tryReceive();
    if (ready) return ready;
    for (const context of contexts) if (context.done) return { ended: context };
    let deliver!: (item: { value: T } | { closed: true }) => void;
    const arrival = new Promise<{ value: T } | { closed: true }>((resolve) => (deliver = resolve));
    this.receivers.push(deliver);
    const waited = await untilDone(arrival, ...contexts);
    if ("value" in waited) return waited.value;
    const index = this.receivers.indexOf(deliver);
    if (index >= 0) this.receivers.splice(index, 1);
    else {
      // An item arrived in the same turn as the end: put it back for the next receiver.
      const late = await arrival;
      if ("value" in late) this.items.unshift(late.value);
    }
    return { ended: waited.ended };
  }

  private tryReceive(): { value: T } | { closed: true } | undefined {
    if (this.items.length > 0) {
      const value = this.items.shift() as T;
      // Every waiting sender checks again; one whose caller gave up simply stays away.
      for (const sender of this.senders.splice(0)) sender();
      return { value };
    }
    return this.shut ? { closed: true } : undefined;
  }

  close(): void {
    if (this.shut) return;
    this.shut = true;
    for (const receiver of this.receivers.splice(0)) receiver({ closed: true });
    for (const sender of this.senders.splice(0)) sender();
  }
}

// Orders async sections: one holder at a time, others in arrival order.
export class Mutex {
  private tail: Promise<void> = Promise.resolve();

  async lock(): Promise<() => void> {
    let release!: () => void;
    const next = new Promise<void>((resolve) => (release = resolve));
    const previous = this.tail;
    this.tail = previous.then(() => next);
    await previous;
    return release;
  }
}

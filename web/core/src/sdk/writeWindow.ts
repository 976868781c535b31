// Writes kept in flight, a bounded few: the database stores a write while the next one is prepared
// and sent, and each is answered once it is kept.

/**
 * How many writes of a sync may be unanswered at once. The database stores the writes that wait while
 * one store write is under way together in the next, so a wider window means fewer, larger store writes:
 * in the webview 16 wrote 10,000 messages in two thirds of the time 4 took; 32 gained nothing more.
 */
export const WRITES_IN_FLIGHT = 16;

/** Started work, at most `limit` of it unfinished: adding more waits for the oldest to finish. */
export class WriteWindow<T> {
  private readonly unfinished: Promise<T>[] = [];
  private readonly outcomes: T[] = [];

  constructor(private readonly limit = WRITES_IN_FLIGHT) {}

  /** The outcomes finished so far, in the order their work was added. */
  get finished(): readonly T[] {
    return this.outcomes;
  }

  /** Takes started work; answers once fewer than `limit` are unfinished, so the next may start. */
  async add(work: Promise<T>): Promise<void> {
    // Its failure is met when its turn comes; until then it must not count as unhandled.
    work.catch(() => undefined);
    this.unfinished.push(work);
    while (this.unfinished.length >= this.limit) this.outcomes.push(await this.unfinished.shift()!);
  }

  /** Every outcome, in the order the work was added, once all of it finished. */
  async all(): Promise<readonly T[]> {
    while (this.unfinished.length > 0) this.outcomes.push(await this.unfinished.shift()!);
    return this.outcomes;
  }
}

// The pauses of the reconnect loop. Failed attempts walk the pause list cyclically. A connection
// counts as good only once it has stayed up for `settleMs`: one that breaks sooner is a failed
// attempt too, so a server (or a frame) that drops every new socket at once is met with the pauses
// instead of a reconnect at full speed. The first such break after a good connection still
// reconnects at once, as any broken connection does.
export class ReconnectPauses {
  private attempt = -1;
  private openedAt: number | undefined;
  private quickBreaks = 0;

  constructor(
    private readonly pauses: readonly number[],
    private readonly settleMs: number,
  ) {}

  /** The pause before the next attempt after a failed one. */
  next(): number {
    this.attempt += 1;
    return this.pauses[this.attempt % this.pauses.length] as number;
  }

  /** A wake-up (a network change): the next pause is the first again. */
  reset(): void {
    this.attempt = -1;
    this.quickBreaks = 0;
  }

  opened(now: number): void {
    this.openedAt = now;
  }

  /**
   * An open connection broke: 0 to reconnect at once, otherwise the pause to take first. A break that
   * always waits (the server said something the core does not take) takes the next pause regardless.
   */
  broke(now: number, alwaysPause = false): number {
    const lasted = this.openedAt !== undefined && now - this.openedAt >= this.settleMs;
    this.openedAt = undefined;
    if (lasted) this.reset();
    this.quickBreaks += 1;
    return this.quickBreaks === 1 && !alwaysPause ? 0 : this.next();
  }
}

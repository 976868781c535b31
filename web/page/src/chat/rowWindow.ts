// Which rows of a long list of equal-height rows to draw: the ones in view and a margin around them;
// the space of the others is kept by padding, so the scroll bar and scrolling stay as with every row drawn.

export interface RowWindow {
  /** First row drawn. */
  first: number;
  /** One past the last row drawn. */
  end: number;
  /** Space of the rows above the first drawn, in pixels. */
  before: number;
  /** Space of the rows after the last drawn, in pixels. */
  after: number;
}

export interface RowWindowInput {
  count: number;
  rowHeight: number;
  scrollTop: number;
  viewHeight: number;
  /** Rows drawn beyond each edge of the view. */
  margin: number;
}

export function rowWindow({ count, rowHeight, scrollTop, viewHeight, margin }: RowWindowInput): RowWindow {
  if (count <= 0) return { first: 0, end: 0, before: 0, after: 0 };
  const height = rowHeight > 0 ? rowHeight : 1;
  const top = Math.max(0, Number.isFinite(scrollTop) ? scrollTop : 0);
  const view = Math.max(0, Number.isFinite(viewHeight) ? viewHeight : 0);
  const firstInView = Math.min(count - 1, Math.floor(top / height));
  const endInView = Math.min(count, Math.ceil((top + view) / height));
  const first = Math.max(0, firstInView - margin);
  const end = Math.min(count, Math.max(endInView, firstInView + 1) + margin);
  return { first, end, before: first * height, after: (count - end) * height };
}

/** Rows drawn, counted from the list's end: the rows below them, and those up to the farthest drawn. */
export interface DrawnFromEnd {
  nearest: number;
  farthest: number;
}

/** Heights of rows of varied heights counted from the list's end, with their sums kept in a Fenwick tree:
 * a thread grows at the top, which adds rows here at the far end without touching the sums of the rows
 * below, and a row measured anew changes its height in logarithmic time. */
export class HeightsFromEnd {
  // heights[j] is the height of the j-th row from the end; tree is 1-based.
  private heights: number[] = [];
  private tree: number[] = [0];

  get count(): number {
    return this.heights.length;
  }

  /** The height of the `count` rows nearest the end. */
  sumOf(count: number): number {
    let sum = 0;
    for (let i = count; i > 0; i -= i & -i) sum += this.tree[i]!;
    return sum;
  }

  /** Adds a row above the topmost one. */
  push(height: number): void {
    this.heights.push(height);
    const i = this.heights.length;
    this.tree.push(height + this.sumOf(i - 1) - this.sumOf(i - (i & -i)));
  }

  /** Removes the topmost row. */
  pop(): void {
    this.heights.pop();
    this.tree.pop();
  }

  set(fromEnd: number, height: number): void {
    const delta = height - this.heights[fromEnd]!;
    if (delta === 0) return;
    this.heights[fromEnd] = height;
    for (let i = fromEnd + 1; i < this.tree.length; i += i & -i) this.tree[i]! += delta;
  }

  // The most rows from the end whose heights add up to less than `distance` (to at most it, when
  // `orEqual`).
  private rowsWithin(distance: number, orEqual: boolean): number {
    let count = 0;
    let left = distance;
    let step = 1;
    while (step * 2 <= this.heights.length) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = count + step;
      if (next >= this.tree.length) continue;
      const height = this.tree[next]!;
      if (height < left || (orEqual && height === left)) {
        count = next;
        left -= height;
      }
    }
    return count;
  }

  // The rows from the end that reach into the view widened by `margin` px: those below it, and those up
  // to the farthest one reaching into it (none when the view is beyond all rows).
  private reach(fromEnd: number, viewHeight: number, margin: number): DrawnFromEnd {
    const count = this.heights.length;
    const low = Math.max(0, fromEnd) - margin;
    const high = Math.max(0, fromEnd) + Math.max(0, viewHeight) + margin;
    const nearest = low < 0 ? 0 : this.rowsWithin(low, true);
    const farthest = high <= 0 ? 0 : Math.min(count, this.rowsWithin(high, false) + 1);
    return { nearest, farthest };
  }

  /** The rows to draw for a view given by its distance from the list's end (a thread grows at the top,
   * which leaves that distance as it was); `margin` is in pixels. Given the rows drawn now, an edge stays
   * while it lies between `margin` and `margin + slack` beyond the view: scrolling a little, a row added
   * at the end or a height learnt once drawn leave the other rows drawn as they were. */
  windowFromEnd(
    fromEnd: number,
    viewHeight: number,
    margin: number,
    drawn: DrawnFromEnd | null = null,
    slack = 0,
  ): RowWindow {
    const count = this.heights.length;
    if (count === 0) return { first: 0, end: 0, before: 0, after: 0 };
    const total = this.sumOf(count);
    const needed = this.reach(fromEnd, viewHeight, margin);
    if (needed.nearest < needed.farthest) {
      let { nearest, farthest } = needed;
      if (drawn && slack > 0) {
        // An edge within the slack stays; one short of the margin moves to it, one beyond the slack to
        // half of it.
        const most = this.reach(fromEnd, viewHeight, margin + slack);
        const half = () => this.reach(fromEnd, viewHeight, margin + slack / 2);
        if (drawn.nearest < most.nearest) nearest = half().nearest;
        else if (drawn.nearest <= needed.nearest) nearest = drawn.nearest;
        if (drawn.farthest > most.farthest) farthest = half().farthest;
        else if (drawn.farthest >= needed.farthest) farthest = drawn.farthest;
      }
      return {
        first: count - farthest,
        end: count - nearest,
        before: total - this.sumOf(farthest),
        after: this.sumOf(nearest),
      };
    }
    // Scrolled beyond the rows (none in reach): the row nearest the view.
    const row = fromEnd > total ? 0 : count - 1;
    const below = this.sumOf(count - 1 - row);
    return { first: row, end: row + 1, before: total - below - this.heights[count - 1 - row]!, after: below };
  }
}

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

/** Rows of varied heights, the view given by its distance from the list's end (a thread grows at the
 * top when older pages load, which leaves that distance as it was); `margin` is in pixels. */
export function rowWindowFromEnd(
  heights: readonly number[],
  fromEnd: number,
  viewHeight: number,
  margin: number,
): RowWindow {
  const low = Math.max(0, fromEnd) - margin;
  const high = Math.max(0, fromEnd) + Math.max(0, viewHeight) + margin;
  let first = heights.length;
  let end = 0;
  let before = 0;
  let after = 0;
  let bottom = 0;
  for (let i = heights.length - 1; i >= 0; i--) {
    const top = bottom + heights[i]!;
    if (top > low && bottom < high) {
      first = Math.min(first, i);
      end = Math.max(end, i + 1);
    } else if (bottom >= high) {
      before += heights[i]!;
    } else {
      after += heights[i]!;
    }
    bottom = top;
  }
  // Scrolled beyond the rows (none in reach): the row nearest the view.
  if (first >= end) {
    const nearest = fromEnd > bottom ? 0 : heights.length - 1;
    if (nearest < 0) return { first: 0, end: 0, before: 0, after: 0 };
    const sum = (from: number, to: number) => heights.slice(from, to).reduce((a, b) => a + b, 0);
    return {
      first: nearest,
      end: nearest + 1,
      before: sum(0, nearest),
      after: sum(nearest + 1, heights.length),
    };
  }
  return { first, end, before, after };
}

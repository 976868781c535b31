// Counts the thread's message rows drawn (a memoised row whose props did not change is not drawn again).
import { options, type VNode } from "preact";
import { MessageRow } from "../../src/chat/MessageRow";

let drawn = 0;
const hooks = options as unknown as { __r?: (vnode: VNode) => void };
const previousRender = hooks.__r;
hooks.__r = (vnode) => {
  if (vnode.type === MessageRow) drawn++;
  previousRender?.(vnode);
};

/** The rows drawn since the last call. */
export function rowsDrawn(): number {
  const count = drawn;
  drawn = 0;
  return count;
}

// Records the thread's message rows drawn (a memoised row whose props did not change is not drawn again).
import { options, type VNode } from "preact";
import { MessageRow, type MessageRowProps } from "../../src/chat/MessageRow";

let drawn: string[] = [];
const hooks = options as unknown as { __r?: (vnode: VNode) => void };
const previousRender = hooks.__r;
hooks.__r = (vnode) => {
  if (vnode.type === MessageRow) drawn.push((vnode.props as unknown as MessageRowProps).message.clientMsgID);
  previousRender?.(vnode);
};

/** The IDs of the messages whose rows were drawn since the last call, in drawing order. */
export function rowsDrawn(): string[] {
  const ids = drawn;
  drawn = [];
  return ids;
}

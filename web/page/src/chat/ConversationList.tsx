import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { ConversationRow } from "./ConversationRow";
import type { Conversation } from "./records";
import { rowWindow } from "./rowWindow";

/** Rows drawn beyond each edge of the view, so that a fast scroll does not show empty space. */
export const ROW_MARGIN = 8;
/** A row's height before one is measured (avatar 40 px and 10 px padding above and below). */
const ESTIMATED_ROW_HEIGHT = 60;

export interface ConversationListProps {
  list: readonly Conversation[];
  activeID: string;
  isChannel(conversation: Conversation): boolean;
  previewOf(conversation: Conversation): string;
  open(conversation: Conversation): void;
  openMenu(conversation: Conversation, x: number, y: number): void;
  /** Shown in place of the rows when the list is empty. */
  empty: ComponentChildren;
}

// The conversation list, drawing only the rows in and near the view: with a thousand conversations,
// drawing every row made the first render and each scrolled frame far slower than one screenful.
export function ConversationList(props: ConversationListProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const [rowHeight, setRowHeight] = useState(ESTIMATED_ROW_HEIGHT);
  // A list not laid out yet (a hidden tab) counts as a window's height, so rows are there when shown.
  const [view, setView] = useState(() => ({ top: 0, height: window.innerHeight }));
  const windowAt = (top: number, height: number) =>
    rowWindow({
      count: props.list.length,
      rowHeight,
      scrollTop: top,
      viewHeight: height,
      margin: ROW_MARGIN,
    });
  const shown = windowAt(view.top, view.height);

  // Reads the view; a new state only when another set of rows is to be drawn.
  const measure = () => {
    const list = listRef.current;
    if (!list) return;
    const next = { top: list.scrollTop, height: list.clientHeight || window.innerHeight };
    const wanted = windowAt(next.top, next.height);
    setView((held) => {
      const drawn = windowAt(held.top, held.height);
      const same = drawn.first === wanted.first && drawn.end === wanted.end && held.height === next.height;
      return same ? held : next;
    });
  };

  useLayoutEffect(() => {
    measure();
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(list);
    return () => observer.disconnect();
  }, [props.list.length, rowHeight]);

  // Rows are of one height; it is taken once from a drawn row (fonts and the avatar size decide it), not
  // after every render, which would lay the page out again in each scrolled frame.
  const measured = useRef(false);
  useLayoutEffect(() => {
    if (measured.current) return;
    const row = rowsRef.current?.firstElementChild as HTMLElement | null | undefined;
    const height = row?.getBoundingClientRect().height ?? 0;
    if (height <= 0) return;
    measured.current = true;
    if (Math.abs(height - rowHeight) > 0.5) setRowHeight(height);
  });

  return (
    <div class="conv-list" ref={listRef} onScroll={measure}>
      {props.list.length === 0 ? (
        props.empty
      ) : (
        <div ref={rowsRef} style={{ paddingTop: `${shown.before}px`, paddingBottom: `${shown.after}px` }}>
          {props.list.slice(shown.first, shown.end).map((conversation) => (
            <ConversationRow
              key={conversation.conversationID}
              conversation={conversation}
              active={conversation.conversationID === props.activeID}
              isChannel={props.isChannel(conversation)}
              preview={props.previewOf(conversation)}
              open={props.open}
              openMenu={props.openMenu}
            />
          ))}
        </div>
      )}
    </div>
  );
}

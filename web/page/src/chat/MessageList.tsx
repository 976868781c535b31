import type { ComponentChildren } from "preact";
import { Fragment } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { formatDay } from "./formats";
import { MessageRow } from "./MessageRow";
import type { Message } from "./records";
import { systemLineText, type TextContext } from "./summary";
import { HeightsFromEnd, type DrawnFromEnd, type RowWindow } from "./rowWindow";
import { relayoutThread, type ThreadItem, type ThreadLayout } from "./threadLayout";

/** The view sticks to the newest message while it is within this distance of the end. */
export const STICK_DISTANCE_PX = 120;

/** Up to this many rows are all drawn; beyond, those far from the view are left out: reading back through
 * a thousand older messages stays as quick as through a page, and no page draws all its rows at once. */
export const ALL_DRAWN = 60;
/** A row's height before it was drawn. */
const ESTIMATED_HEIGHT = 56;
/** Rows are drawn this far beyond the view, at least (or a view's height when larger). */
const DRAWN_BEYOND_PX = 800;
/** A drawn row is left out only once it lies this much farther from the view. */
const SLACK_PX = DRAWN_BEYOND_PX / 2;
/** A windowed thread asks for the older page once the view comes this near the top: the page is there
 * before rows above the loaded ones are wanted, so it is put in without drawing any row (the rows of a
 * page loaded at the very top were drawn in the same frame as the next scroll's). */
const OLDER_AHEAD_PX = 3 * DRAWN_BEYOND_PX;

export const atEnd = (list: { scrollHeight: number; scrollTop: number; clientHeight: number }) =>
  list.scrollHeight - list.scrollTop - list.clientHeight <= STICK_DISTANCE_PX;

export interface MessageListProps {
  conversationID: string;
  messages: readonly Message[];
  isGroup: boolean;
  context: TextContext;
  selectionMode: boolean;
  selected: ReadonlySet<string>;
  openMenu(message: Message, self: boolean, x: number, y: number): void;
  toggleSelection(message: Message): void;
  openSafetyNumber(): void;
  /** Called with the list's stick state on every scroll. */
  onStick(stick: boolean): void;
  /** The view reached the top (or, in a long thread, came near it): load older messages (the list keeps
   * the view anchored). */
  onTop(): Promise<unknown>;
  /** What follows the row of a message that carries a bot keyboard (its buttons). */
  after?(message: Message): ComponentChildren;
}

/** The first row at or below the list's top edge, and where it stood. */
interface ViewAnchor {
  element: Element;
  top: number;
}

function anchorOf(list: Element, content: Element): ViewAnchor | null {
  const edge = list.getBoundingClientRect().top;
  const rows = content.children;
  let low = 0;
  let high = rows.length - 1;
  let found: Element | null = null;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const row = rows[middle]!;
    if (row.getBoundingClientRect().bottom > edge) {
      found = row;
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return found ? { element: found, top: found.getBoundingClientRect().top } : null;
}

// A row's first element carries its key (message rows their message's ID); a bot's buttons after one
// belong to its row.
const itemKeyOf = (element: Element) =>
  element.getAttribute("data-item") ?? element.getAttribute("data-msg-id");

/** Heights of the drawn rows, by key, from where each starts to where the next does. */
function measureRows(content: HTMLElement): Map<string, number> {
  const heights = new Map<string, number>();
  let key: string | null = null;
  let top = 0;
  for (const child of Array.from(content.children) as HTMLElement[]) {
    const next = itemKeyOf(child);
    if (next === null) continue;
    if (key !== null) heights.set(key, child.offsetTop - top);
    key = next;
    top = child.offsetTop;
  }
  const last = content.lastElementChild as HTMLElement | null;
  if (key !== null && last) heights.set(key, last.offsetTop + last.offsetHeight - top);
  return heights;
}

// The heights of a windowed thread's rows: as measured, by key (kept while the conversation is open),
// and in the order of the items, counted from the end so that an older page only adds to them.
function createRowHeights() {
  const measured = new Map<string, number>();
  let index = new HeightsFromEnd();
  let keys: string[] = [];
  let laidOut: readonly ThreadItem[] = [];
  // The rows drawn last, as they stand from the end of `laidOut`.
  let drawn: DrawnFromEnd | null = null;

  // Rows the items share with the last ones at the end keep their place; the others follow the items.
  function follow(items: readonly ThreadItem[]): void {
    if (items === laidOut) return;
    laidOut = items;
    const count = items.length;
    // Rows added at the end stand below the drawn ones: those are that many more rows from the end.
    if (drawn && keys.length > 0) {
      let added = 0;
      while (added < count && items[count - 1 - added]!.key !== keys[0]) added++;
      drawn = added < count ? { nearest: drawn.nearest + added, farthest: drawn.farthest + added } : null;
    }
    let same = 0;
    while (same < keys.length && same < count && keys[same] === items[count - 1 - same]!.key) same++;
    while (keys.length > same) {
      keys.pop();
      index.pop();
    }
    for (let j = same; j < count; j++) {
      const key = items[count - 1 - j]!.key;
      keys.push(key);
      index.push(measured.get(key) ?? ESTIMATED_HEIGHT);
    }
  }

  return {
    clear(): void {
      measured.clear();
      index = new HeightsFromEnd();
      keys = [];
      laidOut = [];
      drawn = null;
    },
    window(items: readonly ThreadItem[], view: { fromEnd: number; height: number }): RowWindow {
      if (items.length <= ALL_DRAWN) return { first: 0, end: items.length, before: 0, after: 0 };
      follow(items);
      const margin = Math.max(DRAWN_BEYOND_PX, view.height);
      return index.windowFromEnd(view.fromEnd, view.height, margin, drawn, SLACK_PX);
    },
    /** Learns the heights of the rows drawn, items[first, end). */
    measure(content: HTMLElement, items: readonly ThreadItem[], first: number, end: number): void {
      const heights = measureRows(content);
      const current = items === laidOut;
      for (let i = first; i < end; i++) {
        const key = items[i]!.key;
        const height = heights.get(key);
        if (height === undefined) continue;
        measured.set(key, height);
        if (current) index.set(items.length - 1 - i, height);
      }
      if (current) drawn = { nearest: items.length - end, farthest: items.length - first };
    },
  };
}

// Rows above the anchor that changed height moved it: scroll by as much to put it back. The browser's
// own scroll anchoring is off for a windowed list, so every engine keeps the view the same way.
function keepInView(list: Element, anchor: ViewAnchor): void {
  if (!anchor.element.isConnected) return;
  const moved = anchor.element.getBoundingClientRect().top - anchor.top;
  if (Math.abs(moved) >= 1) list.scrollTop += moved;
}

// The open conversation's messages, kept at the newest one while the view sticks to the end.
export function MessageList(props: MessageListProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const loadingOlder = useRef(false);
  const anchor = useRef<number | null>(null);
  // The oldest message (its ID: its record changes when it is read or edited) a load of older ones ended
  // for, with nothing or failed: only the very top, or the retry, asks again.
  const olderEnded = useRef<string | null>(null);
  const viewAnchor = useRef<ViewAnchor | null>(null);
  const heights = useRef(createRowHeights());
  // The view as it stood when last looked at (kept by a short thread too: the first windowed drawing draws
  // the rows it needs); another drawing is asked for only when other rows are to be drawn.
  const view = useRef({ fromEnd: 0, height: 0 });
  const [, redraw] = useState(0);
  // Another conversation is drawn from its end, with none of the last one's heights.
  const viewOf = useRef(props.conversationID);
  if (viewOf.current !== props.conversationID) {
    viewOf.current = props.conversationID;
    view.current = { fromEnd: 0, height: view.current.height };
    heights.current.clear();
  }
  const layout = useRef<ThreadLayout | null>(null);
  const laidOut = layout.current?.messages;
  // Older messages about to be put above: where the view stands from the end, as the list still is.
  if (laidOut?.length && laidOut !== props.messages && props.messages.indexOf(laidOut[0]!) > 0) {
    const list = listRef.current;
    if (list) anchor.current = list.scrollHeight - list.scrollTop;
  }
  layout.current = relayoutThread(layout.current, props.messages, props.context.selfID, props.isGroup);
  const items = layout.current.items;
  const shown = heights.current.window(items, view.current);
  // Only a windowed list keeps the view itself; a short one is left to the browser, as it always was.
  const windowed = useRef(false);
  windowed.current = items.length > ALL_DRAWN;
  const followView = () => {
    const list = listRef.current;
    if (!list) return;
    view.current = {
      fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
      height: list.clientHeight,
    };
    if (!windowed.current) return;
    const wanted = heights.current.window(items, view.current);
    if (wanted.first !== shown.first || wanted.end !== shown.end) redraw((n) => n + 1);
  };
  const newest = props.messages[props.messages.length - 1];
  const scrollToEnd = () => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  };

  const [olderFailed, setOlderFailed] = useState(false);
  // Asked from effects and load endings of earlier drawings too: the latest way to load older messages.
  const onTop = useRef(props.onTop);
  onTop.current = props.onTop;
  // A new conversation starts at its end.
  useLayoutEffect(() => {
    olderEnded.current = null;
    setOlderFailed(false);
    stick.current = true;
    props.onStick(true);
    scrollToEnd();
  }, [props.conversationID]);

  // A new newest message: follow it when it is the user's own or the view sticks to the end.
  useLayoutEffect(() => {
    if (!newest) return;
    if (newest.sendID === props.context.selfID || stick.current) scrollToEnd();
  }, [newest?.clientMsgID]);

  // Older messages put above: keep what the user looked at where it was.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || anchor.current === null) return;
    list.scrollTop = list.scrollHeight - anchor.current;
    anchor.current = null;
  }, [props.messages[0]?.clientMsgID]);

  // Rows change height when pictures and videos finish loading, and the list itself when a line shows
  // under it: stay at the end while sticking, else (a windowed list) keep what the user looks at where it was.
  useLayoutEffect(() => {
    const content = contentRef.current;
    const list = listRef.current;
    if (!content || !list || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (stick.current) scrollToEnd();
      else if (windowed.current && viewAnchor.current) keepInView(list, viewAnchor.current);
      askOlder(false);
    });
    observer.observe(content);
    observer.observe(list);
    return () => observer.disconnect();
  }, []);

  // After each drawing: learn the drawn rows' heights, put back what the user looks at (rows above it may
  // have been drawn in place of an estimate), and draw other rows if the view now needs them.
  useLayoutEffect(() => {
    const list = listRef.current;
    const content = contentRef.current;
    if (!list || !content) return;
    // A short thread's heights too: the first windowed drawing then knows them.
    heights.current.measure(content, items, shown.first, shown.end);
    if (windowed.current && !stick.current && viewAnchor.current) keepInView(list, viewAnchor.current);
    followView();
    askOlder(false);
  });

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    followView();
    stick.current = atEnd(list);
    props.onStick(stick.current);
    viewAnchor.current = contentRef.current ? anchorOf(list, contentRef.current) : null;
    askOlder(true);
  };

  // Older messages are asked for while the view stands at the top (in a long thread, near it), whatever
  // left it there: a scroll, the list swapped under it, a resize, a list shorter than its view. Once a load
  // for the same oldest message ended (with nothing, or failed), only a scroll to the very top asks again
  // (or the retry); a list not laid out (no height) shows no view to fill.
  const askOlder = (scrolled: boolean) => {
    const list = listRef.current;
    const oldest = layout.current?.messages[0];
    if (!list || !oldest || loadingOlder.current) return;
    const again = olderEnded.current !== oldest.clientMsgID;
    if (!scrolled && (!again || list.clientHeight === 0)) return;
    if (list.scrollTop <= 0 || (windowed.current && again && list.scrollTop <= OLDER_AHEAD_PX))
      loadOlder(oldest);
  };

  // A page of older messages that could not be loaded is said so above the thread, with a way to try
  // again; the view coming near the top asks no more for the same oldest message.
  const loadOlder = (oldest: Message) => {
    loadingOlder.current = true;
    onTop
      .current()
      .then(
        () => setOlderFailed(false),
        () => setOlderFailed(true),
      )
      .finally(() => {
        loadingOlder.current = false;
        if (layout.current?.messages[0]?.clientMsgID === oldest.clientMsgID)
          olderEnded.current = oldest.clientMsgID;
        // A page put in while the view still stands at the top: the next one.
        askOlder(false);
      });
  };
  const retryOlder = () => {
    const oldest = props.messages[0];
    if (oldest && !loadingOlder.current) loadOlder(oldest);
  };

  return (
    <div
      class="msg-list"
      ref={listRef}
      onScroll={onScroll}
      style={windowed.current ? { overflowAnchor: "none" } : undefined}
    >
      {olderFailed && (
        <div class="older-failed" role="alert">
          <span>{props.context.t("older_failed")}</span>
          <button type="button" onClick={retryOlder}>
            {props.context.t("retry")}
          </button>
        </div>
      )}
      <div
        class="msg-list-content"
        ref={contentRef}
        style={
          shown.before + shown.after > 0
            ? { paddingTop: `${shown.before}px`, paddingBottom: `${shown.after}px` }
            : undefined
        }
      >
        {items.slice(shown.first, shown.end).map((item) => {
          if (item.kind === "day") {
            return (
              <div key={item.key} data-item={item.key} class="day-divider">
                {formatDay(item.time)}
              </div>
            );
          }
          if (item.kind === "system") {
            return (
              <div
                key={item.key}
                data-item={item.key}
                class={`system-row${item.safety ? " system-row--action" : ""}`}
                onClick={item.safety ? props.openSafetyNumber : undefined}
              >
                {systemLineText(item.message, props.context)}
              </div>
            );
          }
          const row = (
            <MessageRow
              message={item.message}
              self={item.self}
              showSender={item.showSender}
              showAvatar={item.showAvatar}
              context={props.context}
              openMenu={props.openMenu}
              selectionMode={props.selectionMode}
              selected={props.selected.has(item.message.clientMsgID)}
              toggleSelection={props.toggleSelection}
            />
          );
          return (
            <Fragment key={item.key}>
              {row}
              {item.keyboard && props.after?.(item.message)}
            </Fragment>
          );
        })}
      </div>
    </div>
  );
}

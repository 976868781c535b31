import type { ComponentChildren } from "preact";
import { Fragment } from "preact";
import { useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { formatDay } from "./formats";
import { MessageRow } from "./MessageRow";
import type { Message } from "./records";
import { systemLineText, type TextContext } from "./summary";
import { layoutThread } from "./threadLayout";

/** The view sticks to the newest message while it is within this distance of the end. */
export const STICK_DISTANCE_PX = 120;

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
  /** The view reached the top: load older messages (the list keeps the view anchored). */
  onTop(): Promise<unknown>;
  /** What follows a message's row (a bot's buttons). */
  after?(message: Message): ComponentChildren;
}

// The open conversation's messages, kept at the newest one while the view sticks to the end.
export function MessageList(props: MessageListProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const loadingOlder = useRef(false);
  const anchor = useRef<number | null>(null);
  const items = useMemo(
    () => layoutThread(props.messages, props.context.selfID, props.isGroup),
    [props.messages, props.context.selfID, props.isGroup],
  );
  const newest = props.messages[props.messages.length - 1];
  const scrollToEnd = () => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  };

  // A new conversation starts at its end.
  useLayoutEffect(() => {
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

  // Pictures and videos that finish loading grow the list: stay at the end while sticking.
  useLayoutEffect(() => {
    const content = contentRef.current;
    if (!content || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (stick.current) scrollToEnd();
    });
    observer.observe(content);
    return () => observer.disconnect();
  }, []);

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    stick.current = atEnd(list);
    props.onStick(stick.current);
    if (list.scrollTop === 0 && !loadingOlder.current && props.messages.length > 0) {
      loadingOlder.current = true;
      anchor.current = list.scrollHeight - list.scrollTop;
      props
        .onTop()
        .catch(() => undefined)
        .finally(() => {
          loadingOlder.current = false;
        });
    }
  };

  return (
    <div class="msg-list" ref={listRef} onScroll={onScroll}>
      <div class="msg-list-content" ref={contentRef}>
        {items.map((item) => {
          if (item.kind === "day") {
            return (
              <div key={item.key} class="day-divider">
                {formatDay(item.time)}
              </div>
            );
          }
          if (item.kind === "system") {
            return (
              <div
                key={item.key}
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
              {props.after?.(item.message)}
            </Fragment>
          );
        })}
      </div>
    </div>
  );
}

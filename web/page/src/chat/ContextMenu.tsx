import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import type { TextKey } from "../i18n/text";
import { placeMenu } from "./menuPlacement";
import { ContentType, contentTypeOf, MessageStatus, type Message } from "./records";
import { isLockedPlaceholder } from "./summary";

export type MessageAction =
  "lockDetails" | "resend" | "reply" | "forward" | "select" | "copy" | "recall" | "delete";

/** The menu's entries for a message, in order, each under its condition. */
export function menuEntries(
  message: Message,
  self: boolean,
): Array<{ action: MessageAction; label: TextKey }> {
  const type = contentTypeOf(message);
  const failed = message.status === MessageStatus.failed;
  const entries: Array<{ action: MessageAction; label: TextKey; when: boolean }> = [
    { action: "lockDetails", label: "e2ee_lock_detail", when: isLockedPlaceholder(message) },
    { action: "resend", label: "act_resend", when: self && failed },
    { action: "reply", label: "act_reply", when: true },
    { action: "forward", label: "act_forward", when: true },
    { action: "select", label: "select", when: true },
    {
      action: "copy",
      label: "act_copy",
      when: type === ContentType.text || type === ContentType.mention || type === ContentType.quote,
    },
    { action: "recall", label: "act_recall", when: self && !failed },
    { action: "delete", label: "act_delete", when: true },
  ];
  return entries.filter((entry) => entry.when);
}

export interface ContextMenuProps {
  message: Message;
  self: boolean;
  point: { x: number; y: number };
  run(action: MessageAction, message: Message): void;
  close(): void;
}

// Drawn unseen at the point, measured, then moved inside the window before it shows.
export function ContextMenu(props: ContextMenuProps) {
  const t = useTranslate();
  const ref = useRef<HTMLDivElement>(null);
  const [placed, setPlaced] = useState<{ x: number; y: number } | null>(null);
  const { close } = props;

  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    if (!box) return;
    setPlaced(
      placeMenu(
        props.point,
        { width: box.width, height: box.height },
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  }, [props.point.x, props.point.y, props.message]);

  useEffect(() => {
    const outside = (event: Event) => {
      if (!ref.current?.contains(event.target as Node)) close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    const listeners: Array<[EventTarget, string, EventListener, boolean]> = [
      [document, "keydown", onKey as EventListener, false],
      [window, "resize", close, false],
      [window, "blur", close, false],
      [document, "scroll", close, true],
      [document, "wheel", close, true],
      [document, "mousedown", outside, true],
      [document, "contextmenu", outside, true],
    ];
    for (const [target, name, listener, capture] of listeners)
      target.addEventListener(name, listener, capture);
    return () => {
      for (const [target, name, listener, capture] of listeners)
        target.removeEventListener(name, listener, capture);
    };
  }, [close]);

  const position = placed ?? props.point;
  return (
    <div
      ref={ref}
      class="context-menu"
      role="menu"
      style={{ left: `${position.x}px`, top: `${position.y}px`, visibility: placed ? "visible" : "hidden" }}
    >
      {menuEntries(props.message, props.self).map((entry) => (
        <button
          key={entry.action}
          role="menuitem"
          class={entry.action === "delete" ? "danger" : undefined}
          onClick={() => {
            close();
            props.run(entry.action, props.message);
          }}
        >
          {t(entry.label)}
        </button>
      ))}
    </div>
  );
}

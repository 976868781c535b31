import { focusComposer } from "./composerSlot";

const TEXT_FIELDS = new Set(["INPUT", "TEXTAREA", "SELECT"]);
const PRESS_TARGETS = "button, a, input, textarea, select, [contenteditable=''], [contenteditable='true']";
/** Open overlays during which the focus stays where the user put it. */
export const OVERLAY_SELECTOR = "[aria-modal='true'], .lightbox, .video-zoom";

const overlayOpen = () => document.querySelector(OVERLAY_SELECTOR) !== null;

function textFieldFocused(): boolean {
  const active = document.activeElement as HTMLElement | null;
  return !!active && (TEXT_FIELDS.has(active.tagName) || active.isContentEditable);
}

/** A key that types one printable character (no Ctrl, Meta or Alt). */
export function typesCharacter(
  event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">,
): boolean {
  return Array.from(event.key).length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;
}

// The composer takes the keyboard focus while a conversation is open: on typing elsewhere (during the
// key press, so the character lands there), when the window gains focus, and on a plain click.
export function startFocusRules(target: Document = document): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (!typesCharacter(event) || textFieldFocused() || overlayOpen()) return;
    focusComposer();
  };
  const onFocus = () => {
    if (!overlayOpen()) focusComposer();
  };
  const onMouseUp = (event: MouseEvent) => {
    if (event.button !== 0 || overlayOpen()) return;
    if ((event.target as Element | null)?.closest?.(PRESS_TARGETS)) return;
    if ((globalThis.getSelection?.()?.toString() ?? "") !== "") return;
    focusComposer();
  };
  target.addEventListener("keydown", onKey, true);
  target.addEventListener("mouseup", onMouseUp);
  globalThis.addEventListener("focus", onFocus);
  return () => {
    target.removeEventListener("keydown", onKey, true);
    target.removeEventListener("mouseup", onMouseUp);
    globalThis.removeEventListener("focus", onFocus);
  };
}

import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

interface DialogProps {
  title?: string;
  /** Runs on a press outside the dialog and on Escape. */
  onClose: () => void;
  className?: string;
  children: ComponentChildren;
}

// The one dialog frame: a dimmed backdrop; a press that starts outside the card, or Escape, closes it.
export function Dialog({ title, onClose, className = "", children }: DialogProps) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      onCloseRef.current();
    };
    globalThis.addEventListener("keydown", onKey);
    return () => globalThis.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div
      class="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div class={`dialog ${className}`} role="dialog" aria-modal="true" aria-label={title}>
        {title !== undefined && <h2 class="dialog-title">{title}</h2>}
        {children}
      </div>
    </div>
  );
}

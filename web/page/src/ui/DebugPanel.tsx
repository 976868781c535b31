import { useEffect, useState } from "preact/hooks";
import { useStore } from "../store/store";
import { debugLogStore } from "../log/debugLog";

export const COPIED_MS = 1500;

export function isDebugToggle(event: KeyboardEvent): boolean {
  return event.ctrlKey && event.shiftKey && (event.key === "D" || event.key === "d");
}

// Ctrl+Shift+D on any screen shows the in-page log.
export function DebugPanel() {
  const { entries, enabled } = useStore(debugLogStore.store, (state) => state);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!isDebugToggle(event)) return;
      event.preventDefault();
      debugLogStore.toggle();
    };
    globalThis.addEventListener("keydown", onKey);
    return () => globalThis.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  if (!enabled) return null;
  const copy = () => {
    navigator.clipboard?.writeText(debugLogStore.text()).then(
      () => setCopied(true),
      () => undefined,
    );
  };
  return (
    <div class="debug-panel">
      <div class="debug-head">
        <span class="debug-title">SDK events</span>
        <button onClick={copy}>{copied ? "copied" : "copy"}</button>
        <button onClick={() => debugLogStore.clear()}>clear</button>
        <button onClick={() => debugLogStore.toggle()}>hide</button>
      </div>
      <div class="debug-rows">
        {entries.length === 0 ? (
          <div class="debug-empty">waiting for events…</div>
        ) : (
          entries.map((entry) => (
            <div class="debug-row selectable" key={entry.id}>
              <span class="debug-time">{entry.time}</span> {entry.line}
            </div>
          ))
        )}
      </div>
    </div>
  );
}

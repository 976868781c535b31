import { createStore } from "../store/store";

export interface DebugLogEntry {
  id: number;
  /** Local wall time, HH:MM:SS. */
  time: string;
  line: string;
}

export const DEBUG_LOG_CAPACITY = 300;

// The in-page log ring: newest first, at most DEBUG_LOG_CAPACITY lines.
export function createDebugLog(now: () => Date = () => new Date()) {
  const store = createStore<{ entries: DebugLogEntry[]; enabled: boolean }>({ entries: [], enabled: false });
  let nextId = 1;
  return {
    store,
    add(line: string): void {
      const entry = { id: nextId++, time: now().toTimeString().slice(0, 8), line };
      store.set({ entries: [entry, ...store.get().entries].slice(0, DEBUG_LOG_CAPACITY) });
    },
    clear(): void {
      store.set({ entries: [] });
    },
    toggle(): void {
      store.set({ enabled: !store.get().enabled });
    },
    // Built only when asked for (copying), oldest first.
    text(): string {
      return [...store.get().entries]
        .reverse()
        .map((entry) => `${entry.time}  ${entry.line}`)
        .join("\n");
    },
  };
}

export type DebugLog = ReturnType<typeof createDebugLog>;

export const debugLogStore = createDebugLog();

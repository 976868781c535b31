import { useEffect, useState } from "preact/hooks";

// A small observable store: a record of fields that plain code reads and writes directly, and that
// components subscribe to. Operations live beside the store in the module that owns it.
export interface Store<S extends object> {
  get(): S;
  set(patch: Partial<S>): void;
  subscribe(listener: (state: S) => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<(state: S) => void>();
  return {
    get: () => state,
    set(patch) {
      state = { ...state, ...patch };
      for (const listener of [...listeners]) listener(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// Re-renders the calling component when the selected value changes (compared with Object.is).
export function useStore<S extends object, T>(store: Store<S>, select: (state: S) => T): T {
  const [value, setValue] = useState(() => select(store.get()));
  useEffect(() => {
    setValue(() => select(store.get()));
    return store.subscribe((state) => setValue(() => select(state)));
    // The selector keeps its meaning across renders, so subscribing once per store is enough.
  }, [store]);
  return value;
}

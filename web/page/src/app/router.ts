import { createStore } from "../store/store";

// Hash routes: "#/login?add=1" → path "/login", query "add=1".
export interface Route {
  path: string;
  query: URLSearchParams;
  /** Navigation state handed over by the caller (for example an error to show). */
  state: unknown;
}

export function parseHash(hash: string, state: unknown = null): Route {
  const body = hash.replace(/^#/, "");
  const [path = "", query = ""] = body.split("?", 2);
  return { path: path === "" ? "/" : path, query: new URLSearchParams(query), state };
}

export const routeStore = createStore<{ route: Route }>({
  route: parseHash(globalThis.location?.hash ?? ""),
});

let pendingState: unknown = null;

export function navigate(to: string, options: { replace?: boolean; state?: unknown } = {}): void {
  pendingState = options.state ?? null;
  const hash = `#${to}`;
  if (options.replace) globalThis.history.replaceState(null, "", hash);
  else globalThis.history.pushState(null, "", hash);
  syncRoute();
}

function syncRoute(): void {
  routeStore.set({ route: parseHash(globalThis.location.hash, pendingState) });
  pendingState = null;
}

export function startRouter(): () => void {
  const onChange = () => syncRoute();
  globalThis.addEventListener("hashchange", onChange);
  globalThis.addEventListener("popstate", onChange);
  syncRoute();
  return () => {
    globalThis.removeEventListener("hashchange", onChange);
    globalThis.removeEventListener("popstate", onChange);
  };
}

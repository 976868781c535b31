import type { CoreModule } from "./contract";

// The IM core bundle is cached in Cache Storage under its path with the build fingerprint as query, so
// every build has its own entry. A cached copy is used unless the server's ETag or Last-Modified says
// the file changed.

export const CORE_CACHE_NAME = "imcore-wasm-cache";

export interface ModuleCacheDeps {
  /** Cache Storage, or null where the webview has none. */
  caches: CacheStorage | null;
  fetch: typeof fetch;
  /** Runs the bundle's source (which installs the core's globals) and answers its module. */
  evaluate: (source: string) => Promise<CoreModule>;
}

const changed = (cached: Response, head: Response, header: string) =>
  cached.headers.get(header) !== head.headers.get(header);

async function fetchFresh(path: string, deps: ModuleCacheDeps): Promise<Response> {
  const response = await deps.fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response;
}

export async function fetchCoreSource(path: string, deps: ModuleCacheDeps): Promise<string> {
  if (!deps.caches) return (await fetchFresh(path, deps)).text();
  let cache: Cache | null = null;
  try {
    cache = await deps.caches.open(CORE_CACHE_NAME);
    const cached = await cache.match(path);
    if (cached) {
      const head = await deps.fetch(path, { method: "HEAD", cache: "no-store" }).catch(() => null);
      const stale =
        head?.ok === true && (changed(cached, head, "ETag") || changed(cached, head, "Last-Modified"));
      if (!stale) return cached.text();
    }
  } catch {
    // A webview may refuse Cache Storage for the app's own scheme; the network copy serves.
    cache = null;
  }
  const response = await fetchFresh(path, deps);
  if (cache) await cache.put(path, response.clone()).catch(() => undefined);
  return response.text();
}

/**
 * Fetches the core's bundle and evaluates it once `ready` settles; with `fetchFirst` the fetch (the
 * network and cache work, off the script thread) starts at once and only the evaluation waits.
 */
export async function loadCoreModule(
  path: string,
  deps: ModuleCacheDeps,
  ready: () => Promise<void> = () => Promise.resolve(),
  fetchFirst = false,
): Promise<CoreModule> {
  const early = fetchFirst ? fetchCoreSource(path, deps) : null;
  early?.catch(() => undefined); // its failure is answered after `ready`, not reported before
  await ready();
  return deps.evaluate(await (early ?? fetchCoreSource(path, deps)));
}

// Drops cached entries of earlier builds; answers how many. Any failure answers 0.
export async function pruneWasmCache(keep: readonly string[], caches: CacheStorage | null): Promise<number> {
  if (!caches) return 0;
  try {
    const cache = await caches.open(CORE_CACHE_NAME);
    let deleted = 0;
    for (const request of await cache.keys()) {
      const url = new URL(request.url);
      if (keep.includes(url.pathname + url.search)) continue;
      if (await cache.delete(request)) deleted++;
    }
    return deleted;
  } catch {
    return 0;
  }
}

/**
 * Cache Storage, where the page's requests can be kept there: it stores http(s) requests only, so a page
 * served from the program's own scheme has none (opening it would only cost time at every start).
 */
export function pageCaches(protocol = globalThis.location?.protocol): CacheStorage | null {
  if (protocol !== "http:" && protocol !== "https:") return null;
  try {
    return globalThis.caches ?? null;
  } catch {
    return null;
  }
}

// The bundle is an ES module; evaluating it from a blob address keeps it out of the HTTP cache.
export async function evaluateModule(source: string): Promise<CoreModule> {
  const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
  try {
    return (await import(/* @vite-ignore */ url)) as CoreModule;
  } finally {
    URL.revokeObjectURL(url);
  }
}

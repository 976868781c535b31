import { describe, expect, it, vi } from "vitest";
import { fetchCoreSource, loadCoreModule, pageCaches, pruneWasmCache } from "./moduleCache";

const ORIGIN = "zelquin://localhost";

// Cache Storage over a map; `refuse` makes it throw the way a webview refusing the app's scheme does.
function fakeCaches(refuse = false) {
  const entries = new Map<string, Response>();
  const cache = {
    match: async (path: string) => entries.get(path)?.clone(),
    put: async (path: string, response: Response) => {
      if (refuse) throw new TypeError("Request scheme 'zelquin' is unsupported");
      entries.set(path, response);
    },
    keys: async () => [...entries.keys()].map((path) => ({ url: ORIGIN + path })),
    delete: async (request: { url: string }) => entries.delete(request.url.slice(ORIGIN.length)),
  };
  const caches = { open: async () => cache } as unknown as CacheStorage;
  return { caches, entries };
}

function server(body: () => string, etag: () => string) {
  const requests: string[] = [];
  const fetcher = (async (path: string, init?: RequestInit) => {
    requests.push(`${init?.method ?? "GET"} ${path}`);
    return new Response(init?.method === "HEAD" ? null : body(), { headers: { ETag: etag() } });
  }) as unknown as typeof fetch;
  return { fetcher, requests };
}

const evaluate = async () => ({});
const PATH = "/imcore.js?v=1a509ab3768e96c8";

describe("core bundle cache", () => {
  it("uses the cached copy while the ETag stays, and fetches again when it changes", async () => {
    const { caches } = fakeCaches();
    let version = "one";
    const { fetcher, requests } = server(
      () => `core ${version}`,
      () => `"${version}"`,
    );
    const deps = { caches, fetch: fetcher, evaluate };
    expect(await fetchCoreSource(PATH, deps)).toBe("core one");
    expect(await fetchCoreSource(PATH, deps)).toBe("core one");
    version = "two";
    expect(await fetchCoreSource(PATH, deps)).toBe("core two");
    expect(requests).toEqual([`GET ${PATH}`, `HEAD ${PATH}`, `HEAD ${PATH}`, `GET ${PATH}`]);
  });

  it.each([
    [false, []],
    [true, [`GET ${PATH}`]],
  ])(
    "fetching first %s, evaluates the bundle only once ready, having fetched %j before",
    async (fetchFirst, before) => {
      const { fetcher, requests } = server(
        () => "core",
        () => '"1"',
      );
      const evaluated: string[] = [];
      let come: () => void = () => undefined;
      const ready = new Promise<void>((resolve) => (come = resolve));
      const deps = {
        caches: null,
        fetch: fetcher,
        evaluate: async (source: string) => (evaluated.push(source), {}),
      };
      const loading = loadCoreModule(PATH, deps, () => ready, fetchFirst);
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(requests).toEqual(before);
      expect(evaluated).toEqual([]);
      come();
      await loading;
      expect(requests).toEqual([`GET ${PATH}`]);
      expect(evaluated).toEqual(["core"]);
    },
  );

  it("still loads when the webview refuses to cache the app's own scheme", async () => {
    const { caches } = fakeCaches(true);
    const { fetcher } = server(
      () => "core",
      () => '"1"',
    );
    expect(await fetchCoreSource(PATH, { caches, fetch: fetcher, evaluate })).toBe("core");
    expect(await fetchCoreSource(PATH, { caches: null, fetch: fetcher, evaluate })).toBe("core");
  });

  it("drops entries of other builds and keeps the current core and SQLite module", async () => {
    const { caches, entries } = fakeCaches();
    for (const path of [PATH, "/imcore.js?v=0000000000000000", "/sql-wasm.wasm", "/imcore.js"]) {
      entries.set(path, new Response("x"));
    }
    expect(await pruneWasmCache([PATH, "/sql-wasm.wasm"], caches)).toBe(2);
    expect([...entries.keys()]).toEqual([PATH, "/sql-wasm.wasm"]);
    expect(await pruneWasmCache([PATH], null)).toBe(0);
  });

  // The program serves the page from its own scheme, where Cache Storage keeps nothing: neither the
  // load nor the prune opens it there.
  it.each([
    ["the program's own scheme", "zelquin:", false],
    ["a page over http (the development server)", "http:", true],
    ["a page over https", "https:", true],
  ])("offers Cache Storage to %s", (_, protocol, offered) => {
    const { caches } = fakeCaches();
    vi.stubGlobal("caches", caches);
    try {
      expect(pageCaches(protocol)).toBe(offered ? caches : null);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

import { sealedLength, type MediaEnc } from "@zelquin/core/media";

// Fetching and opening sealed media files into local object addresses, and the rules for which
// addresses the page loads at all.

/** Only web addresses (and the page's own object addresses) become a media source or are fetched. */
export function isLoadableMedia(address: string): boolean {
  return /^(https?:\/\/|blob:)/i.test(address);
}

/** A message's MIME type counts only for pictures, videos and sound; anything else is opaque bytes. */
export function safeMimeType(mime: string | undefined): string | undefined {
  if (!mime) return undefined;
  return /^(image|video|audio)\//i.test(mime) ? mime : "application/octet-stream";
}

function hostOf(address: string): string | null {
  try {
    return new URL(address).host;
  } catch {
    return null;
  }
}

/** "http://" media on a host the server configuration names with HTTPS is fetched over HTTPS. */
export function upgradeMediaUrl(address: string, httpsBases: readonly string[]): string {
  if (!address.startsWith("http://")) return address;
  const host = hostOf(address);
  if (!host) return address;
  for (const base of httpsBases) {
    let parsed: URL;
    try {
      parsed = new URL(base);
    } catch {
      continue;
    }
    if (parsed.protocol === "https:" && parsed.host === host) return `https://${address.slice(7)}`;
  }
  return address;
}

export class MediaFetchError extends Error {}

/** The most bytes a sealed file of the declared size can have (none declared: no bound). */
export function sealedLimit(enc: MediaEnc): number {
  return enc.size > 0 ? sealedLength(enc.size, enc.segSize) : Number.POSITIVE_INFINITY;
}

// Reads the body, refusing it as soon as it passes the limit.
export async function readBounded(response: Response, limit: number): Promise<Uint8Array> {
  const reader = response.body?.getReader();
  if (!reader) {
    const whole = new Uint8Array(await response.arrayBuffer());
    if (whole.length > limit) throw new MediaFetchError("media body longer than its sealed size");
    return whole;
  }
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      await reader.cancel().catch(() => undefined);
      throw new MediaFetchError("media body longer than its sealed size");
    }
    parts.push(value);
  }
  const body = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    body.set(part, at);
    at += part.length;
  }
  return body;
}

export interface DecryptedMediaDeps {
  fetch(address: string, init: RequestInit): Promise<Response>;
  open(sealed: Uint8Array, enc: MediaEnc): Promise<Uint8Array>;
  createObjectURL(blob: Blob): string;
  revokeObjectURL(url: string): void;
  httpsBases(): readonly string[];
  /** Opened files not shown any more are released once the cache holds more than this. */
  budgetBytes: number;
}

interface CacheEntry {
  result: Promise<string>;
  bytes: number;
  url: string;
  users: number;
}

export const OPENED_MEDIA_BUDGET = 256 * 1024 * 1024;

// One fetch and opening per address while it succeeds; concurrent displays share it.
export function createDecryptedMedia(deps: DecryptedMediaDeps) {
  const cache = new Map<string, CacheEntry>();
  let total = 0;

  function evict(): void {
    for (const [address, entry] of cache) {
      if (total <= deps.budgetBytes) return;
      if (entry.users > 0 || entry.url === "") continue;
      cache.delete(address);
      total -= entry.bytes;
      deps.revokeObjectURL(entry.url);
    }
  }

  async function fetchAndOpen(address: string, enc: MediaEnc, mime: string | undefined, entry: CacheEntry) {
    if (!isLoadableMedia(address) || address.startsWith("blob:"))
      throw new MediaFetchError("media address not allowed");
    const response = await deps.fetch(address, {
      credentials: "omit",
      referrerPolicy: "no-referrer",
      redirect: "follow",
    });
    if (!response.ok) throw new MediaFetchError(`media fetch ${response.status}`);
    const plain = await deps.open(await readBounded(response, sealedLimit(enc)), enc);
    const type = safeMimeType(mime);
    const url = deps.createObjectURL(new Blob([plain as BlobPart], type ? { type } : {}));
    entry.url = url;
    entry.bytes = plain.length;
    total += plain.length;
    evict();
    return url;
  }

  function fetchDecryptedMedia(address: string, enc: MediaEnc | undefined, mime?: string): Promise<string> {
    const upgraded = upgradeMediaUrl(address, deps.httpsBases());
    if (upgraded === "" || !enc) return Promise.resolve(upgraded);
    const held = cache.get(upgraded);
    if (held) return held.result;
    const entry: CacheEntry = { result: Promise.resolve(""), bytes: 0, url: "", users: 0 };
    entry.result = fetchAndOpen(upgraded, enc, mime, entry);
    entry.result.catch(() => {
      if (cache.get(upgraded) === entry) cache.delete(upgraded);
    });
    cache.set(upgraded, entry);
    return entry.result;
  }

  return {
    fetchDecryptedMedia,
    /** A renderer shows the opened file: it is kept while any renderer holds it. */
    hold(address: string): () => void {
      const upgraded = upgradeMediaUrl(address, deps.httpsBases());
      const entry = cache.get(upgraded);
      if (!entry) return () => undefined;
      entry.users += 1;
      return () => {
        entry.users -= 1;
        if (entry.users === 0) {
          // The newest released entry goes last among the candidates.
          if (cache.get(upgraded) === entry) {
            cache.delete(upgraded);
            cache.set(upgraded, entry);
          }
          evict();
        }
      };
    },
    cachedBytes: () => total,
  };
}

export type DecryptedMedia = ReturnType<typeof createDecryptedMedia>;

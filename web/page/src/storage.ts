// Local storage access that never throws: a webview may refuse storage, and every caller treats an
// unreadable value as absent and an unwritable one as lost.
export function pageStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readKey(key: string): string | null {
  try {
    return pageStorage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    pageStorage()?.setItem(key, value);
  } catch {
    // Storage full or refused: the value stays in memory for this page's life.
  }
}

export function removeKey(key: string): void {
  try {
    pageStorage()?.removeItem(key);
  } catch {
    // As above.
  }
}

// The value of a stored JSON text; undefined when the text is not JSON (every caller then falls back).
export function parseStoredJson(raw: string): unknown {
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

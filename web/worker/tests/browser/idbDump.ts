// IndexedDB databases as JSON and back, for fixtures of what a page left in its storage.

interface StoreDump {
  keyPath: string | string[] | null;
  values: unknown[];
}

export interface DatabaseDump {
  name: string;
  version: number;
  stores: Record<string, StoreDump>;
}

export function done<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text);
}

/** Bytes become {"$bytes": base64}; everything else stays as JSON has it. */
function encode(value: unknown): unknown {
  if (value instanceof ArrayBuffer) return { $bytes: toBase64(new Uint8Array(value)) };
  if (ArrayBuffer.isView(value))
    return { $bytes: toBase64(new Uint8Array(value.buffer, value.byteOffset, value.byteLength)) };
  if (Array.isArray(value)) return value.map(encode);
  if (value !== null && typeof value === "object")
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, encode(item)]));
  return value;
}

function decode(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(decode);
  if (value !== null && typeof value === "object") {
    const bytes = (value as { $bytes?: unknown }).$bytes;
    if (typeof bytes === "string") return Uint8Array.from(atob(bytes), (char) => char.charCodeAt(0));
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, decode(item)]));
  }
  return value;
}

export async function dumpDatabase(name: string): Promise<DatabaseDump> {
  const database = await done(indexedDB.open(name));
  try {
    const stores: Record<string, StoreDump> = {};
    const names = [...database.objectStoreNames];
    const transaction = database.transaction(names, "readonly");
    for (const storeName of names) {
      const store = transaction.objectStore(storeName);
      stores[storeName] = {
        keyPath: store.keyPath,
        values: (await done(store.getAll())).map(encode),
      };
    }
    return { name, version: database.version, stores };
  } finally {
    database.close();
  }
}

/** Writes a dump into a database of the same name and version, which must not exist yet. */
export async function restoreDatabase(dump: DatabaseDump): Promise<void> {
  const opening = indexedDB.open(dump.name, dump.version);
  opening.onupgradeneeded = () => {
    for (const [storeName, store] of Object.entries(dump.stores)) {
      opening.result.createObjectStore(storeName, { keyPath: store.keyPath });
    }
  };
  const database = await done(opening);
  try {
    const transaction = database.transaction(Object.keys(dump.stores), "readwrite");
    for (const [storeName, store] of Object.entries(dump.stores)) {
      for (const value of store.values) transaction.objectStore(storeName).put(decode(value));
    }
    await new Promise<void>((resolve, reject) => {
      transaction.oncomplete = () => resolve();
      transaction.onerror = () => reject(transaction.error);
    });
  } finally {
    database.close();
  }
}

/** Runs `work` in one read-write transaction over the worker's file store. */
export async function inStore<T>(
  work: (metadata: IDBObjectStore, blocks: IDBObjectStore) => Promise<T>,
): Promise<T> {
  const database = await done(indexedDB.open("zelquin-db"));
  try {
    const transaction = database.transaction(["metadata", "blocks"], "readwrite");
    const ended = new Promise<void>((resolve, reject) => {
      transaction.oncomplete = () => resolve();
      transaction.onabort = () => reject(transaction.error);
    });
    const result = await work(transaction.objectStore("metadata"), transaction.objectStore("blocks"));
    await ended;
    return result;
  } finally {
    database.close();
  }
}

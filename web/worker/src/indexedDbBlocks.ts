// Database files in IndexedDB, laid out as the first released store laid them out, so that its files open
// as they are: store "metadata" holds {name, fileSize, version} by file name, store "blocks" holds
// {path, offset, version, data} keyed by [path, -offset, version]. That store wrote each transaction's
// blocks under a new, lower version and marked the file with `pendingVersion` until it finished; blocks
// of a version below the file's are left by a write that never finished, and of two versions of a block
// the lower holds. Here commits are stored in IndexedDB transactions that each hold whole commits, so
// blocks are replaced in place under the file's version.
import type { FileChanges, Run } from "./fileImage.js";
import type { BlockStore } from "./mirroredVfs.js";

const SCHEMA_VERSION = 6;

interface Metadata {
  name: string;
  fileSize: number;
  version: number;
  pendingVersion?: number;
}

interface Block {
  path: string;
  offset: number;
  version: number;
  data: Uint8Array;
}

function done<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function finished(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onabort = () => reject(transaction.error ?? new Error("IndexedDB transaction aborted"));
  });
}

/** Every block of `path` from `offset` on (offsets are stored negated). */
const blocksFrom = (path: string, offset: number) =>
  IDBKeyRange.bound([path, -Infinity], [path, -offset, Infinity]);

/**
 * The key an older build stored the file `name` under (SQLite's name read as a URL path: "./" dropped,
 * characters escaped, anything from "?" or "#" on cut off), when that key can only have been this file's;
 * undefined when it is the name itself or may have held another file ("a b" and "a%20b" shared a key).
 */
export function legacyStoredPath(name: string): string | undefined {
  if (/[%?#]/.test(name)) return undefined;
  const legacy = new URL(name, "file://").pathname;
  let plain: string;
  try {
    plain = decodeURIComponent(legacy);
  } catch {
    return undefined;
  }
  const unchanged = name
    .split("/")
    .filter((segment) => segment !== ".")
    .join("/");
  return legacy !== name && plain === unchanged ? legacy : undefined;
}

/** Moves a file an older build keyed by its URL path to its own name, once; answers its metadata. */
async function moveLegacy(transaction: IDBTransaction, path: string): Promise<Metadata | undefined> {
  const legacy = legacyStoredPath(path);
  if (legacy === undefined) return undefined;
  const metadata = transaction.objectStore("metadata");
  const found = (await done(metadata.get(legacy))) as Metadata | undefined;
  if (found === undefined) return undefined;
  const blocks = transaction.objectStore("blocks");
  const cursor = blocks.openCursor(blocksFrom(legacy, 0));
  for (let at = await done(cursor); at !== null; at = await done(cursor)) {
    blocks.put({ ...(at.value as Block), path });
    at.delete();
    at.continue();
  }
  const moved = { ...found, name: path };
  metadata.delete(legacy);
  metadata.put(moved);
  return moved;
}

export class IndexedDbBlocks implements BlockStore {
  private readonly versions = new Map<string, number>();

  private constructor(private readonly database: IDBDatabase) {}

  static async open(name: string): Promise<IndexedDbBlocks> {
    const request = indexedDB.open(name, SCHEMA_VERSION);
    request.onupgradeneeded = (event) => {
      if (event.oldVersion !== 0) {
        request.transaction?.abort();
        return;
      }
      request.result.createObjectStore("blocks", { keyPath: ["path", "offset", "version"] });
      request.result.createObjectStore("metadata", { keyPath: "name" });
    };
    return new IndexedDbBlocks(await done(request));
  }

  async open(path: string, create: boolean): Promise<number | undefined> {
    // Read-write, so that it comes after any write a previous worker on this file had begun.
    const transaction = this.database.transaction(["metadata", "blocks"], "readwrite");
    const ended = finished(transaction);
    const metadata = transaction.objectStore("metadata");
    let meta = (await done(metadata.get(path))) as Metadata | undefined;
    meta ??= await moveLegacy(transaction, path);
    if (meta === undefined) {
      if (!create) {
        transaction.abort();
        await ended.catch(() => undefined);
        return undefined;
      }
      meta = { name: path, fileSize: 0, version: 0 };
      metadata.put(meta);
    }
    if (meta.pendingVersion !== undefined) {
      const blocks = transaction.objectStore("blocks");
      const keys = (await done(blocks.getAllKeys(blocksFrom(path, 0)))) as [string, number, number][];
      for (const key of keys) if (key[2] < meta.version) blocks.delete(key);
      delete meta.pendingVersion;
      metadata.put(meta);
    }
    await ended;
    this.versions.set(path, meta.version);
    return meta.fileSize;
  }

  async read(path: string, runs: readonly Run[]): Promise<Map<number, Uint8Array>> {
    const version = this.versions.get(path) ?? 0;
    const blocks = this.database.transaction("blocks", "readonly").objectStore("blocks");
    const requests = runs.map(([from, to]) =>
      done(blocks.getAll(IDBKeyRange.bound([path, -to, Infinity], [path, -from, Infinity], true, false))),
    );
    const found = new Map<number, Uint8Array>();
    // Keys come by offset (highest first), then version (lowest, the newest, first); a version below
    // the file's is a write that never finished.
    for (const block of (await Promise.all(requests)).flat() as Block[]) {
      const offset = -block.offset;
      if (block.version >= version && !found.has(offset)) found.set(offset, block.data);
    }
    return found;
  }

  async commit(path: string, commits: readonly FileChanges[]): Promise<void> {
    const version = this.versions.get(path) ?? 0;
    // Relaxed: the write survives the program being killed without waiting for the disk; a power cut
    // may drop the newest commits, each whole, which the next sync fetches again.
    const transaction = this.database.transaction(["metadata", "blocks"], "readwrite", {
      durability: "relaxed",
    });
    const ended = finished(transaction);
    const blocks = transaction.objectStore("blocks");
    // The commits in order, as one: a block written twice is put once, with its newest bytes, and one
    // that a later truncation cut off not at all.
    const puts = new Map<number, Uint8Array>();
    for (const changes of commits) {
      if (changes.size < changes.previousSize) {
        blocks.delete(blocksFrom(path, changes.size));
        for (const offset of puts.keys()) if (offset >= changes.size) puts.delete(offset);
      }
      for (const [offset, data] of changes.blocks) puts.set(offset, data);
    }
    for (const [offset, data] of puts) blocks.put({ path, offset: -offset, version, data });
    if (commits.some((changes) => changes.size !== changes.previousSize)) {
      const fileSize = commits[commits.length - 1]!.size;
      transaction.objectStore("metadata").put({ name: path, fileSize, version });
    }
    // Ends the transaction now rather than after the engine's next turn (where the webview offers it).
    if ("commit" in transaction) transaction.commit();
    await ended;
  }
}

// Database files in IndexedDB, laid out as the first released store laid them out, so that its files open
// as they are: store "metadata" holds {name, fileSize, version} by file name, store "blocks" holds
// {path, offset, version, data} keyed by [path, -offset, version]. That store wrote each transaction's
// blocks under a new, lower version and marked the file with `pendingVersion` until it finished; blocks
// of a version below the file's are left by a write that never finished, and of two versions of a block
// the lower holds.
//
// Here each commit is one IndexedDB transaction that puts one record, a log entry holding every block
// the commit changed (a put costs a round trip of its own in some webviews, whatever its size), keyed
// [path, "log", sequence] so that it sorts after the blocks of its file. Every LOG_LIMIT commits, and at
// a commit that shrinks the file, the logged blocks are folded into the blocks under the file's version
// in the same transaction that deletes the entries.
import type { FileChanges, Run } from "./fileImage.js";
import type { BlockStore } from "./mirroredVfs.js";

const SCHEMA_VERSION = 6;
const LOG = "log";
/** Log entries kept before they are folded into the blocks: each is read whole when the file opens. */
const LOG_LIMIT = 32;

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

interface LogEntry {
  path: string;
  offset: typeof LOG;
  /** The entry's sequence number. */
  version: number;
  size: number;
  offsets: number[];
  /** The blocks, one after the other, in the order of `offsets`. */
  data: Uint8Array;
}

/** A file as this store knows it while it is open. */
interface OpenFile {
  version: number;
  /** The newest logged copy of each block in the log, by offset. */
  logged: Map<number, Uint8Array>;
  entries: number;
  nextEntry: number;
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
const logOf = (path: string) => IDBKeyRange.bound([path, LOG, -Infinity], [path, LOG, Infinity]);

export class IndexedDbBlocks implements BlockStore {
  private readonly files = new Map<string, OpenFile>();

  private constructor(private readonly database: IDBDatabase) {}

  static async open(name: string, factory: IDBFactory = indexedDB): Promise<IndexedDbBlocks> {
    const request = factory.open(name, SCHEMA_VERSION);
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

  close(): void {
    this.database.close();
  }

  async open(path: string, create: boolean): Promise<number | undefined> {
    // Read-write, so that it comes after any write a previous worker on this file had begun.
    const transaction = this.database.transaction(["metadata", "blocks"], "readwrite");
    const ended = finished(transaction);
    const metadata = transaction.objectStore("metadata");
    const blocks = transaction.objectStore("blocks");
    let meta = (await done(metadata.get(path))) as Metadata | undefined;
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
      const keys = (await done(blocks.getAllKeys(blocksFrom(path, 0)))) as [string, number, number][];
      for (const key of keys) if (key[2] < meta.version) blocks.delete(key);
      delete meta.pendingVersion;
      metadata.put(meta);
    }
    const file: OpenFile = { version: meta.version, logged: new Map(), entries: 0, nextEntry: 0 };
    let size = meta.fileSize;
    for (const entry of (await done(blocks.getAll(logOf(path)))) as LogEntry[]) {
      logEntryBlocks(entry).forEach((data, offset) => file.logged.set(offset, data));
      size = entry.size;
      file.entries++;
      file.nextEntry = entry.version + 1;
    }
    await ended;
    this.files.set(path, file);
    return size;
  }

  async read(path: string, runs: readonly Run[]): Promise<Map<number, Uint8Array>> {
    const file = this.openFile(path);
    const blocks = this.database.transaction("blocks", "readonly").objectStore("blocks");
    const requests = runs.map(([from, to]) =>
      done(blocks.getAll(IDBKeyRange.bound([path, -to, Infinity], [path, -from, Infinity], true, false))),
    );
    const found = new Map<number, Uint8Array>();
    // Keys come by offset (highest first), then version (lowest, the newest, first); a version below
    // the file's is a write that never finished.
    for (const block of (await Promise.all(requests)).flat() as Block[]) {
      const offset = -block.offset;
      if (block.version >= file.version && !found.has(offset)) found.set(offset, block.data);
    }
    for (const [offset, data] of file.logged) {
      if (runs.some(([from, to]) => offset >= from && offset < to)) found.set(offset, data);
    }
    return found;
  }

  async commit(path: string, changes: FileChanges): Promise<void> {
    const file = this.openFile(path);
    const fold = file.entries + 1 >= LOG_LIMIT || changes.size < changes.previousSize;
    // Relaxed: the write survives the program being killed without waiting for the disk; a power cut
    // may drop the newest commits, each whole, which the next sync fetches again.
    const transaction = this.database.transaction(["metadata", "blocks"], "readwrite", {
      durability: "relaxed",
    });
    const ended = finished(transaction);
    const blocks = transaction.objectStore("blocks");
    if (fold) {
      const folded = new Map(file.logged);
      changes.blocks.forEach((data, offset) => folded.set(offset, data));
      blocks.delete(logOf(path));
      if (changes.size < changes.previousSize) blocks.delete(blocksFrom(path, changes.size));
      for (const [offset, data] of folded) {
        if (offset < changes.size) blocks.put({ path, offset: -offset, version: file.version, data });
      }
      transaction
        .objectStore("metadata")
        .put({ name: path, fileSize: changes.size, version: file.version } satisfies Metadata);
    } else {
      blocks.put(logEntry(path, file.nextEntry, changes));
    }
    // Ends the transaction now rather than after the engine's next turn (where the webview offers it).
    if ("commit" in transaction) transaction.commit();
    await ended;
    if (fold) {
      file.logged.clear();
      file.entries = 0;
    } else {
      changes.blocks.forEach((data, offset) => file.logged.set(offset, data));
      file.entries++;
      file.nextEntry++;
    }
  }

  private openFile(path: string): OpenFile {
    const file = this.files.get(path);
    if (file === undefined) throw new Error(`${path} is not open`);
    return file;
  }
}

function logEntry(path: string, sequence: number, changes: FileChanges): LogEntry {
  const offsets = [...changes.blocks.keys()];
  const data = new Uint8Array([...changes.blocks.values()].reduce((sum, block) => sum + block.byteLength, 0));
  let at = 0;
  for (const block of changes.blocks.values()) {
    data.set(block, at);
    at += block.byteLength;
  }
  return { path, offset: LOG, version: sequence, size: changes.size, offsets, data };
}

function logEntryBlocks(entry: LogEntry): Map<number, Uint8Array> {
  const blockSize = entry.data.byteLength / Math.max(entry.offsets.length, 1);
  return new Map(
    entry.offsets.map((offset, index) => [
      offset,
      entry.data.slice(index * blockSize, (index + 1) * blockSize),
    ]),
  );
}

// Database files in IndexedDB. The blocks are laid out as the first released store laid them out, so that
// its files open as they are: store "metadata" holds {name, fileSize, version} by file name, store "blocks"
// holds {path, offset, version, data} keyed by [path, -offset, version]. That store wrote each
// transaction's blocks under a new, lower version and marked the file with `pendingVersion` until it
// finished; blocks of a version below the file's are left by a write that never finished, and of two
// versions of a block the lower holds.
//
// Commits go to a log first: store "log" holds one record per store write, keyed by [path, seq] with a
// rising seq, that lays the changed blocks of its commits end to end. IndexedDB's cost is per record
// (a record of thirteen blocks costs about a third of thirteen records), and one record is whole or
// absent by itself. When the file has been idle a while, or its log grows past a bound, a checkpoint
// folds the log into the blocks (a block logged many times is put once) and deletes the records it
// folded, in one transaction. A block's newest copy is in its newest log record, else in the blocks;
// only where each block's newest copy lies is kept in memory, not the logged bytes.
import type { FileChanges, Run } from "./fileImage.js";
import type { BlockStore } from "./mirroredVfs.js";

/** Version 6 had the blocks and metadata only; 7 adds the log, and opens version 6's files as they are. */
const SCHEMA_VERSION = 7;
const BLOCKS_ONLY_VERSION = 6;

/** Log bytes of a file past which a checkpoint follows the write. */
const LOG_BYTES = 16 * 1024 * 1024;
/** Log records a checkpoint reads at a time. */
const FOLD_RECORDS = 8;
/** Quiet time after a file's last write before its log is folded. */
const IDLE_MS = 500;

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

/** One store write: its blocks' offsets, their bytes end to end, the file's size after it, and where it cut the file. */
interface LogRecord {
  path: string;
  seq: number;
  cut?: number;
  size: number;
  offsets: number[];
  data: Uint8Array;
}

/** What a file's log holds beyond its blocks, and the file's store work in order. */
interface Log {
  next: number;
  /** The seq of the newest record holding each block, by offset. */
  newest: Map<number, number>;
  /** The records not folded yet, oldest first. */
  records: { seq: number; bytes: number; cut: number | undefined }[];
  /** Settles when the work queued so far is done (opening, log writes, checkpoints). */
  queue: Promise<unknown>;
  timer?: ReturnType<typeof setTimeout>;
}

/**
 * Commits taken in order as one: a block written twice is kept once, with its newest bytes, and one
 * that a later truncation cut off not at all; `cut` is the lowest size they cut the file to, past which
 * nothing from before them stays.
 */
function merge(commits: readonly FileChanges[]): {
  cut: number | undefined;
  blocks: Map<number, Uint8Array>;
} {
  let cut: number | undefined;
  const blocks = new Map<number, Uint8Array>();
  for (const changes of commits) {
    if (changes.size < changes.previousSize) {
      cut = Math.min(cut ?? Infinity, changes.size);
      for (const offset of blocks.keys()) if (offset >= changes.size) blocks.delete(offset);
    }
    for (const [offset, data] of changes.blocks) blocks.set(offset, data);
  }
  return { cut, blocks };
}

/**
 * A record's blocks that `wanted` picks, each a copy of its own (a view would keep, and store, the
 * whole record).
 */
function* recordBlocks(
  record: LogRecord,
  wanted: (offset: number) => boolean,
): Generator<[number, Uint8Array]> {
  const size = record.offsets.length > 0 ? record.data.byteLength / record.offsets.length : 0;
  for (const [index, offset] of record.offsets.entries())
    if (wanted(offset)) yield [offset, record.data.slice(index * size, (index + 1) * size)];
}

/** The lowest size a record of the log cut the file to: the blocks hold nothing past it that counts. */
const lowestCut = (log: Log) => Math.min(...log.records.map((record) => record.cut ?? Infinity));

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

/** Ends a transaction now rather than after the engine's next turn (where the webview offers it). */
function commitNow(transaction: IDBTransaction): void {
  if ("commit" in transaction) transaction.commit();
}

/** Every block of `path` from `offset` on (offsets are stored negated). */
const blocksFrom = (path: string, offset: number) =>
  IDBKeyRange.bound([path, -Infinity], [path, -offset, Infinity]);

/** Every log record of `path`. */
const logOf = (path: string) => IDBKeyRange.bound([path, -Infinity], [path, Infinity]);

export interface LogLimits {
  /** Log bytes of a file past which a checkpoint follows the write. */
  logBytes: number;
  /** Quiet time after a file's last write before its log is folded. */
  idleMs: number;
}

export class IndexedDbBlocks implements BlockStore {
  private readonly versions = new Map<string, number>();
  private readonly logs = new Map<string, Log>();

  private constructor(
    private readonly database: IDBDatabase,
    private readonly limits: LogLimits,
  ) {}

  static async open(
    name: string,
    limits: LogLimits = { logBytes: LOG_BYTES, idleMs: IDLE_MS },
  ): Promise<IndexedDbBlocks> {
    const request = indexedDB.open(name, SCHEMA_VERSION);
    request.onupgradeneeded = (event) => {
      const database = request.result;
      if (event.oldVersion !== 0 && event.oldVersion !== BLOCKS_ONLY_VERSION) {
        request.transaction?.abort();
        return;
      }
      if (event.oldVersion === 0) {
        database.createObjectStore("blocks", { keyPath: ["path", "offset", "version"] });
        database.createObjectStore("metadata", { keyPath: "name" });
      }
      database.createObjectStore("log", { keyPath: ["path", "seq"] });
    };
    return new IndexedDbBlocks(await done(request), limits);
  }

  open(path: string, create: boolean): Promise<number | undefined> {
    return this.inOrder(path, async (log) => {
      // Read-write, so that it comes after any write a previous worker on this file had begun.
      const transaction = this.database.transaction(["metadata", "blocks", "log"], "readwrite");
      const ended = finished(transaction);
      const metadata = transaction.objectStore("metadata");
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
        const blocks = transaction.objectStore("blocks");
        const keys = (await done(blocks.getAllKeys(blocksFrom(path, 0)))) as [string, number, number][];
        for (const key of keys) if (key[2] < meta.version) blocks.delete(key);
        delete meta.pendingVersion;
        metadata.put(meta);
      }
      // Where the log holds each block, one record in memory at a time.
      log.newest.clear();
      log.records = [];
      let size = meta.fileSize;
      const cursor = transaction.objectStore("log").openCursor(logOf(path));
      await new Promise<void>((resolve, reject) => {
        cursor.onerror = () => reject(cursor.error);
        cursor.onsuccess = () => {
          if (cursor.result === null) return resolve();
          const record = cursor.result.value as LogRecord;
          this.note(log, record);
          size = record.size;
          cursor.result.continue();
        };
      });
      await ended;
      this.versions.set(path, meta.version);
      if (log.records.length > 0) this.foldWhenIdle(path, log);
      return size;
    });
  }

  async read(
    path: string,
    runs: readonly Run[],
    holds: (offset: number) => boolean = () => false,
  ): Promise<Map<number, Uint8Array>> {
    const version = this.versions.get(path) ?? 0;
    const log = this.logOf(path);
    // Log records are large: only those holding a block the caller lacks are read. Taken now: the
    // log may change while the reads are under way.
    const wanted = (offset: number) =>
      runs.some(([from, to]) => offset >= from && offset < to) && !holds(offset);
    const logged = new Map([...log.newest].filter(([offset]) => wanted(offset)));
    const cut = lowestCut(log);
    const transaction = this.database.transaction(["blocks", "log"], "readonly");
    const blocks = transaction.objectStore("blocks");
    const requests = runs.map(([from, to]) =>
      done(blocks.getAll(IDBKeyRange.bound([path, -to, Infinity], [path, -from, Infinity], true, false))),
    );
    const records = [...new Set(logged.values())].map(
      (seq) => done(transaction.objectStore("log").get([path, seq])) as Promise<LogRecord | undefined>,
    );
    const found = new Map<number, Uint8Array>();
    // Keys come by offset (highest first), then version (lowest, the newest, first); a version below
    // the file's is a write that never finished. A block past a logged cut is gone unless logged since.
    for (const block of (await Promise.all(requests)).flat() as Block[]) {
      const offset = -block.offset;
      if (block.version < version || found.has(offset)) continue;
      if (offset < cut || logged.has(offset)) found.set(offset, block.data);
    }
    // A record folded meanwhile is absent: the blocks read above hold its bytes.
    for (const record of await Promise.all(records)) {
      if (record === undefined) continue;
      for (const [offset, data] of recordBlocks(record, (offset) => logged.get(offset) === record.seq))
        found.set(offset, data);
    }
    return found;
  }

  /** Logs the commits in one record; a checkpoint follows once the log is large or the file idle. */
  commit(path: string, commits: readonly FileChanges[]): Promise<void> {
    return this.inOrder(path, async (log) => {
      const { cut, blocks } = merge(commits);
      const data = new Uint8Array([...blocks.values()].reduce((sum, block) => sum + block.byteLength, 0));
      let at = 0;
      for (const block of blocks.values()) {
        data.set(block, at);
        at += block.byteLength;
      }
      const record: LogRecord = {
        path,
        seq: log.next,
        size: commits[commits.length - 1]!.size,
        offsets: [...blocks.keys()],
        data,
      };
      if (cut !== undefined) record.cut = cut;
      // Relaxed: the write survives the program being killed without waiting for the disk; a power cut
      // may drop the newest commits, each whole, which the next sync fetches again.
      const transaction = this.database.transaction("log", "readwrite", { durability: "relaxed" });
      const ended = finished(transaction);
      transaction.objectStore("log").put(record);
      commitNow(transaction);
      await ended;
      this.note(log, record);
      if (log.records.reduce((sum, logged) => sum + logged.bytes, 0) >= this.limits.logBytes) {
        // Queued behind this write, so the commits stored are answered first.
        void this.checkpoint(path).catch(() => undefined);
      } else this.foldWhenIdle(path, log);
    });
  }

  /**
   * Folds the file's log into its blocks and deletes the records folded, in one transaction: each
   * record is read in turn and only the blocks it holds the newest copy of are put, so a block logged
   * many times is put once and one record at a time is in memory. One that fails leaves the log as it
   * was, to be folded later.
   */
  checkpoint(path: string): Promise<void> {
    return this.inOrder(path, async (log) => {
      clearTimeout(log.timer);
      if (log.records.length === 0) return;
      const version = this.versions.get(path) ?? 0;
      const first = log.records[0]!.seq;
      const last = log.records[log.records.length - 1]!.seq;
      const transaction = this.database.transaction(["metadata", "blocks", "log"], "readwrite", {
        durability: "relaxed",
      });
      const ended = finished(transaction);
      const blocks = transaction.objectStore("blocks");
      const cut = lowestCut(log);
      if (cut < Infinity) blocks.delete(blocksFrom(path, cut));
      let size: number | undefined;
      const records = transaction.objectStore("log");
      // A few records at a time: each request waits for the puts before it, and memory holds a few.
      for (let from = first; from <= last;) {
        const some = (await done(
          records.getAll(IDBKeyRange.bound([path, from], [path, last]), FOLD_RECORDS),
        )) as LogRecord[];
        if (some.length === 0) break;
        for (const record of some) {
          const newest = (offset: number) => log.newest.get(offset) === record.seq;
          for (const [offset, data] of recordBlocks(record, newest))
            blocks.put({ path, offset: -offset, version, data });
          size = record.size;
        }
        from = some[some.length - 1]!.seq + 1;
      }
      if (size !== undefined)
        transaction.objectStore("metadata").put({ name: path, fileSize: size, version });
      records.delete(IDBKeyRange.bound([path, first], [path, last]));
      commitNow(transaction);
      await ended;
      for (const [offset, seq] of log.newest) if (seq <= last) log.newest.delete(offset);
      log.records = log.records.filter((record) => record.seq > last);
    });
  }

  /** Runs `work` after the file's store work queued before it. */
  private inOrder<T>(path: string, work: (log: Log) => Promise<T>): Promise<T> {
    const log = this.logOf(path);
    const result = log.queue.then(() => work(log));
    log.queue = result.catch(() => undefined);
    return result;
  }

  private logOf(path: string): Log {
    let log = this.logs.get(path);
    if (log === undefined) {
      log = { next: 0, newest: new Map(), records: [], queue: Promise.resolve() };
      this.logs.set(path, log);
    }
    return log;
  }

  /** Takes a record written to the log, after those before it. */
  private note(log: Log, record: LogRecord): void {
    if (record.cut !== undefined) {
      for (const offset of log.newest.keys()) if (offset >= record.cut) log.newest.delete(offset);
    }
    for (const offset of record.offsets) log.newest.set(offset, record.seq);
    log.records.push({ seq: record.seq, bytes: record.data.byteLength, cut: record.cut });
    log.next = record.seq + 1;
  }

  private foldWhenIdle(path: string, log: Log): void {
    clearTimeout(log.timer);
    log.timer = setTimeout(() => void this.checkpoint(path).catch(() => undefined), this.limits.idleMs);
  }
}

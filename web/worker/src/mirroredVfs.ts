// SQLite's file system in the worker: a database file's blocks are fetched from its block store as SQLite
// first reads them (a run of neighbours with each) and then served from memory. Each SQLite commit hands
// the blocks it changed to the store and returns at once; the store writes commits in order, whole, the
// ones made while a write is under way together in the next one (group commit), and `stored` tells when
// a commit is kept. Writes never wait. Other files (temporary files, journals) live in memory only.
import * as SQLite from "@journeyapps/wa-sqlite";
import { FacadeVFS } from "@journeyapps/wa-sqlite/src/FacadeVFS.js";
import { FileImage, type FileChanges, type Run } from "./fileImage.js";

/** Where database files are kept between runs. */
export interface BlockStore {
  /** The size of the file at `path`; an absent file is made empty when `create`, else answered undefined. */
  open(path: string, create: boolean): Promise<number | undefined>;
  /** The stored blocks that start in any of the byte ranges `runs` ([from, to)), by offset. */
  read(path: string, runs: readonly Run[]): Promise<Map<number, Uint8Array>>;
  /** Stores the commits `changes`, in order, all of them or none; resolves once they are stored. */
  commit(path: string, changes: readonly FileChanges[]): Promise<void>;
}

/** Blocks of the files that are never stored. */
const MEMORY_BLOCK = 8192;
/** Bytes fetched together, in runs aligned to their size. */
const FETCH_BYTES = 256 * 1024;
/**
 * Stored blocks kept beside SQLite's own page cache (which holds the pages in use), for the reads that
 * miss it: more would keep a second copy of a large database in memory.
 */
const CLEAN_BYTES = 8 * FETCH_BYTES;
/**
 * A database file up to this size is read whole as it opens, in one request, and kept whole. Opening a
 * file of many conversations reads nearly all of it (each conversation's table and indexes, and the
 * schema spread between them), which in runs was a round trip each, and several times over once the
 * runs kept fell out of the bound above. A larger file is read in runs as SQLite needs them.
 */
const WHOLE_FILE_BYTES = 16 * 1024 * 1024;

/** How much of each database file is held in memory. */
export interface KeptBytes {
  /** Clean bytes kept of a file read in runs (at least two runs: the one a read waits for stays). */
  clean?: number;
  /** The largest file read whole as it opens. */
  whole?: number;
}

/** The methods that wait (the rest answer at once, which spares SQLite a suspension per call). */
const WAITING = new Set(["xOpen", "xClose", "xRead"]);

interface OpenFile {
  path: string;
  image: FileImage;
  /** The writer of a stored file; other files are in memory only. */
  writer: GroupCommit | undefined;
  flags: number;
}

/** A database file shared by the handles open on it (SQLite's own and an export's). */
interface SharedImage {
  image: FileImage;
  handles: number;
  writer: GroupCommit;
}

/**
 * Writes a file's commits to its store in order, one store write at a time: the commits made while one
 * is under way wait and go together in the next, so SQLite's next commit never waits for the store.
 * A failed write fails the commits in it and every later one: the store keeps a prefix of the commits,
 * and from then on the file answers no commit as kept.
 */
class GroupCommit {
  private waiting: { changes: FileChanges; kept: () => void; lost: (error: unknown) => void }[] = [];
  private writing = false;
  /** Why a write failed; the file stores nothing more. */
  failure: unknown;
  /** Settles when the newest commit is kept (and so every one before it), or fails. */
  newest: Promise<void> = Promise.resolve();

  constructor(
    private readonly store: BlockStore,
    private readonly path: string,
  ) {}

  add(changes: FileChanges): Promise<void> {
    const kept = new Promise<void>((resolve, reject) =>
      this.waiting.push({ changes, kept: resolve, lost: reject }),
    );
    // Whoever asks reads the outcome; a commit nobody asks about must not count as unhandled.
    kept.catch(() => undefined);
    this.newest = kept;
    if (!this.writing) void this.write();
    return kept;
  }

  private async write(): Promise<void> {
    this.writing = true;
    while (this.waiting.length > 0 && this.failure === undefined) {
      const group = this.waiting;
      this.waiting = [];
      try {
        await this.store.commit(
          this.path,
          group.map((commit) => commit.changes),
        );
        for (const commit of group) commit.kept();
      } catch (error) {
        this.failure = error;
        for (const commit of group) commit.lost(error);
      }
    }
    for (const commit of this.waiting.splice(0)) commit.lost(this.failure);
    this.writing = false;
  }
}

/** The path a file is stored under: SQLite's own name, exactly (a user id may hold any character). */
function storedPath(name: string | null): string {
  return name ?? `/temporary/${Math.random().toString(36).slice(2)}`;
}

export class MirroredVFS extends FacadeVFS {
  // Room for a long user id in the file name (SQLite's default of 64 bytes fails such an open).
  mxPathname = 1024;
  private readonly handles = new Map<number, OpenFile>();
  private readonly databases = new Map<string, SharedImage>();
  private readonly memoryFiles = new Map<string, FileImage>();
  private lastError: unknown;

  constructor(
    name: string,
    module: unknown,
    private readonly store: BlockStore,
    private readonly kept: KeptBytes = {},
  ) {
    super(name, module);
  }

  override hasAsyncMethod(methodName: string): boolean {
    return WAITING.has(methodName);
  }

  async jOpen(name: string | null, fileId: number, flags: number, outFlags: DataView): Promise<number> {
    try {
      const path = storedPath(name);
      const create = (flags & SQLite.SQLITE_OPEN_CREATE) !== 0;
      const stored = (flags & SQLite.SQLITE_OPEN_MAIN_DB) !== 0;
      let image: FileImage | undefined;
      let writer: GroupCommit | undefined;
      if (stored) {
        const shared = this.databases.get(path) ?? (await this.loadDatabase(path, create));
        if (shared === undefined) return SQLite.SQLITE_CANTOPEN;
        shared.handles++;
        image = shared.image;
        writer = shared.writer;
      } else {
        image = this.memoryFiles.get(path);
        if (image === undefined && create) {
          image = new FileImage(MEMORY_BLOCK);
          this.memoryFiles.set(path, image);
        }
        if (image === undefined) return SQLite.SQLITE_CANTOPEN;
      }
      this.handles.set(fileId, { path, image, writer, flags });
      outFlags.setInt32(0, flags, true);
      return SQLite.SQLITE_OK;
    } catch (error) {
      this.lastError = error;
      return SQLite.SQLITE_CANTOPEN;
    }
  }

  async jClose(fileId: number): Promise<number> {
    const file = this.handles.get(fileId);
    this.handles.delete(fileId);
    if (file === undefined) return SQLite.SQLITE_OK;
    if (file.writer === undefined) {
      if (file.flags & SQLite.SQLITE_OPEN_DELETEONCLOSE) this.memoryFiles.delete(file.path);
      return SQLite.SQLITE_OK;
    }
    const shared = this.databases.get(file.path)!;
    if (--shared.handles > 0) return SQLite.SQLITE_OK;
    this.databases.delete(file.path);
    // SQLite commits before it closes; whatever it left unsynced is stored now rather than lost, and the
    // file is closed once the store holds every commit.
    if (!this.commit(file, file.writer)) return SQLite.SQLITE_IOERR_CLOSE;
    try {
      await file.writer.newest;
      return SQLite.SQLITE_OK;
    } catch (error) {
      this.lastError = error;
      return SQLite.SQLITE_IOERR_CLOSE;
    }
  }

  async jRead(fileId: number, into: Uint8Array, offset: number): Promise<number> {
    const file = this.handles.get(fileId);
    if (file === undefined) return SQLite.SQLITE_IOERR_READ;
    let whole = true;
    try {
      // One fetch run at a time, so that a read longer than the blocks kept (an export) finds each run
      // still there.
      for (let at = offset; at < offset + into.byteLength;) {
        const end = Math.min(offset + into.byteLength, at - (at % FETCH_BYTES) + FETCH_BYTES);
        for (;;) {
          const lacking = file.image.missing(at, end - at);
          if (lacking === undefined) break;
          const from = lacking - (lacking % FETCH_BYTES);
          await this.fetch(file.path, file.image, [[from, from + FETCH_BYTES]]);
        }
        whole = file.image.read(into.subarray(at - offset, end - offset), at) && whole;
        at = end;
      }
    } catch (error) {
      this.lastError = error;
      return SQLite.SQLITE_IOERR_READ;
    }
    return whole ? SQLite.SQLITE_OK : SQLite.SQLITE_IOERR_SHORT_READ;
  }

  jWrite(fileId: number, data: Uint8Array, offset: number): number {
    const file = this.handles.get(fileId);
    if (file === undefined) return SQLite.SQLITE_IOERR_WRITE;
    try {
      file.image.write(data, offset);
    } catch (error) {
      this.lastError = error;
      return SQLite.SQLITE_IOERR_WRITE;
    }
    return SQLite.SQLITE_OK;
  }

  jTruncate(fileId: number, size: number): number {
    const file = this.handles.get(fileId);
    if (file === undefined) return SQLite.SQLITE_IOERR_TRUNCATE;
    file.image.truncate(size);
    return SQLite.SQLITE_OK;
  }

  jFileSize(fileId: number, size: DataView): number {
    const file = this.handles.get(fileId);
    if (file === undefined) return SQLite.SQLITE_IOERR_FSTAT;
    size.setBigInt64(0, BigInt(file.image.size), true);
    return SQLite.SQLITE_OK;
  }

  jAccess(name: string, _flags: number, result: DataView): number {
    const path = storedPath(name);
    result.setInt32(0, this.databases.has(path) || this.memoryFiles.has(path) ? 1 : 0, true);
    return SQLite.SQLITE_OK;
  }

  jDelete(name: string): number {
    this.memoryFiles.delete(storedPath(name));
    return SQLite.SQLITE_OK;
  }

  /** SQLite syncs a database at the end of each commit (and of a rollback): that is when it is stored. */
  jFileControl(fileId: number, op: number): number {
    if (op !== SQLite.SQLITE_FCNTL_SYNC && op !== SQLite.SQLITE_FCNTL_COMMIT_PHASETWO) {
      return SQLite.SQLITE_NOTFOUND;
    }
    const file = this.handles.get(fileId);
    if (file?.writer === undefined) return SQLite.SQLITE_NOTFOUND;
    return this.commit(file, file.writer) ? SQLite.SQLITE_OK : SQLite.SQLITE_IOERR_FSYNC;
  }

  /**
   * Settles when the newest commit of the database `name` is kept by the store (and so every earlier
   * one); fails when the store failed a write of it: the database must then be opened again, from what
   * the store holds.
   */
  stored(name: string): Promise<void> {
    return this.databases.get(storedPath(name))?.writer.newest ?? Promise.resolve();
  }

  jDeviceCharacteristics(): number {
    return SQLite.SQLITE_IOCAP_UNDELETABLE_WHEN_OPEN;
  }

  jGetLastError(buffer: Uint8Array): number {
    if (this.lastError !== undefined) {
      const message = this.lastError instanceof Error ? this.lastError.message : String(this.lastError);
      const { written } = new TextEncoder().encodeInto(message, buffer.subarray(0, buffer.byteLength - 1));
      buffer[written] = 0;
    }
    return SQLite.SQLITE_OK;
  }

  private async loadDatabase(path: string, create: boolean): Promise<SharedImage | undefined> {
    const size = await this.store.open(path, create);
    if (size === undefined) return undefined;
    const whole = size <= (this.kept.whole ?? WHOLE_FILE_BYTES);
    const clean = Math.max(this.kept.clean ?? CLEAN_BYTES, 2 * FETCH_BYTES, whole ? size : 0);
    // The block size is the stored blocks' own, known from the first block read.
    const shared = {
      image: new FileImage(0, size, clean),
      handles: 0,
      writer: new GroupCommit(this.store, path),
    };
    if (size > 0) {
      // A file read in runs starts with two: the first page, which SQLite reads at once, and the end,
      // where the newest rows and index entries lie.
      const runs: Run[] = [[0, whole ? size : FETCH_BYTES]];
      const last = size - 1 - ((size - 1) % FETCH_BYTES);
      if (!whole && last > 0) runs.push([last, last + FETCH_BYTES]);
      await this.fetch(path, shared.image, runs);
    }
    this.databases.set(path, shared);
    return shared;
  }

  /** Fetches whole aligned runs: pages written together lie together, and each fetch is a round trip. */
  private async fetch(path: string, image: FileImage, runs: Run[]): Promise<void> {
    image.fetched(await this.store.read(path, runs), runs);
  }

  /**
   * Hands what changed to the store's writer. Refused once a store write failed (SQLite then rolls its
   * commit back), since the store no longer holds what this commit builds on.
   */
  private commit(file: OpenFile, writer: GroupCommit): boolean {
    if (writer.failure !== undefined) {
      this.lastError = writer.failure;
      return false;
    }
    if (!file.image.hasChanges) return true;
    const changes = file.image.changes();
    file.image.committed(changes);
    writer.add(changes).then(
      () => file.image.stored(changes),
      () => undefined,
    );
    return true;
  }
}

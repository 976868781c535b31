// The SQLite engine: wa-sqlite (WebAssembly, asynchronous build) over a virtual file system that the
// caller picks: files mirrored in IndexedDB in the page's worker, memory in Node tests and benchmarks.
import * as SQLite from "@journeyapps/wa-sqlite";
import ModuleFactory from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.mjs";

export type SqlValue = string | number | bigint | Uint8Array | null;
export type Row = Record<string, unknown>;

export interface SqlConnection {
  /** Runs one statement with bound parameters and answers its rows. */
  query(sql: string, params?: readonly unknown[]): Promise<Row[]>;
  /** Rows changed by the last statement. */
  changes(): number;
  /**
   * The keeping of the newest commit: settles once the file system keeps it (and every earlier one),
   * fails when it could not. A new commit answers a new promise; undefined where every commit is kept
   * before it returns.
   */
  newestCommit(): Promise<void> | undefined;
  close(): Promise<void>;
}

export interface SqlEngine {
  open(path: string): Promise<SqlConnection>;
  /** The bytes of a database file as the file system holds them (call between statements). */
  readFile(path: string): Promise<Uint8Array>;
}

/** The file methods of a wa-sqlite VFS used to read a file outside SQLite. */
interface FileAccess {
  jOpen(name: string, fileId: number, flags: number, outFlags: DataView): number | Promise<number>;
  jFileSize(fileId: number, size: DataView): number | Promise<number>;
  jRead(fileId: number, data: Uint8Array, offset: number): number | Promise<number>;
  jClose(fileId: number): number | Promise<number>;
}

/** A file system that keeps commits after they return tells when it did. */
interface KeepsLater {
  stored(name: string): Promise<void>;
}

/** File ids for reads outside SQLite, far from the ones SQLite hands out. */
let nextReaderId = 0x7fff0000;

/** What the engine needs from its surroundings: where the WebAssembly is, and the file system to use. */
export interface EngineOptions {
  /** Location of the engine's WebAssembly file (ignored when `wasmBinary` is given). */
  wasmUrl?: string;
  wasmBinary?: ArrayBuffer | Uint8Array;
  /** An already compiled engine, so that many engines in one process compile it once. */
  wasmModule?: WebAssembly.Module;
  /** Builds and answers the VFS to register as default, given the loaded module. */
  createVfs: (module: unknown) => Promise<unknown>;
}

const INT32_MIN = -(2 ** 31);
const INT32_MAX = 2 ** 31 - 1;

function bindable(value: unknown): SqlValue {
  if (value === undefined || value === null) return null;
  if (typeof value === "boolean") return value ? 1 : 0;
  // wa-sqlite binds numbers outside 32 bits as doubles; millisecond times must stay integers.
  if (typeof value === "number" && Number.isInteger(value) && (value < INT32_MIN || value > INT32_MAX)) {
    return BigInt(value);
  }
  if (typeof value === "number" || typeof value === "string" || typeof value === "bigint") return value;
  if (value instanceof Uint8Array) return value;
  return JSON.stringify(value);
}

export async function loadEngine(options: EngineOptions): Promise<SqlEngine> {
  const config: Record<string, unknown> = {};
  const compiled = options.wasmModule;
  if (compiled !== undefined) {
    config.instantiateWasm = (
      imports: WebAssembly.Imports,
      done: (instance: WebAssembly.Instance) => void,
    ) => {
      void WebAssembly.instantiate(compiled, imports).then(done);
      return {};
    };
  } else if (options.wasmBinary !== undefined) config.wasmBinary = options.wasmBinary;
  else if (options.wasmUrl !== undefined) {
    const wasmUrl = options.wasmUrl;
    config.locateFile = () => wasmUrl;
  }
  const module = await ModuleFactory(config);
  const sqlite3 = SQLite.Factory(module);
  const vfs = await options.createVfs(module);
  sqlite3.vfs_register(vfs as never, true);

  return {
    async open(path: string): Promise<SqlConnection> {
      const db = await sqlite3.open_v2(path);
      const prepared = new PreparedStatements(sqlite3, db);

      /** Steps one statement to its end and answers its rows; the statement is reset for its next use. */
      async function run(stmt: number, params: readonly unknown[]): Promise<Row[]> {
        const rows: Row[] = [];
        try {
          if (params.length > 0) sqlite3.bind_collection(stmt, params.map(bindable) as never);
          const names = sqlite3.column_names(stmt);
          while ((await sqlite3.step(stmt)) === SQLite.SQLITE_ROW) {
            const values = sqlite3.row(stmt);
            const row: Row = {};
            names.forEach((name, index) => (row[name] = values[index]));
            rows.push(row);
          }
        } finally {
          // The error (if any) was thrown by step already; reset repeats it.
          await sqlite3.reset(stmt).catch(() => undefined);
          if (params.length > 0) sqlite3.clear_bindings(stmt);
        }
        return rows;
      }

      return {
        async query(sql, params = []) {
          const cached = await prepared.get(sql);
          if (cached !== undefined) return run(cached, params);
          const rows: Row[] = [];
          for await (const stmt of sqlite3.statements(db, sql)) rows.push(...(await run(stmt, params)));
          return rows;
        },
        changes: () => sqlite3.changes(db),
        newestCommit: () => (vfs as Partial<KeepsLater>).stored?.(path),
        close: async () => {
          await prepared.finalizeAll();
          await sqlite3.close(db);
        },
      };
    },

    async readFile(path: string): Promise<Uint8Array> {
      const files = vfs as FileAccess;
      const fileId = nextReaderId++;
      const opened = await files.jOpen(
        path,
        fileId,
        SQLite.SQLITE_OPEN_READONLY | SQLite.SQLITE_OPEN_MAIN_DB,
        new DataView(new ArrayBuffer(4)),
      );
      if (opened !== SQLite.SQLITE_OK) throw new SQLite.SQLiteError(`cannot open ${path}`, opened);
      try {
        const size = new DataView(new ArrayBuffer(8));
        await files.jFileSize(fileId, size);
        const bytes = new Uint8Array(Number(size.getBigInt64(0, true)));
        const read = await files.jRead(fileId, bytes, 0);
        if (read !== SQLite.SQLITE_OK) throw new SQLite.SQLiteError(`cannot read ${path}`, read);
        return bytes;
      } finally {
        await files.jClose(fileId);
      }
    },
  };
}

type SQLiteAPI = ReturnType<typeof SQLite.Factory>;

/** Keeps this many statements prepared, the least recently used finalized first. */
const PREPARED_LIMIT = 200;
const SQLITE_PREPARE_PERSISTENT = 0x01;

/**
 * Statements kept prepared by their SQL text: the same few statements run for every row of a batch and
 * every page read, and preparing is most of their cost. Texts of several statements are not kept. The
 * worker runs one query at a time, so a kept statement is never stepped by two queries at once.
 */
class PreparedStatements {
  private readonly byText = new Map<string, number>();

  constructor(
    private readonly sqlite3: SQLiteAPI,
    private readonly db: number,
  ) {}

  async get(sql: string): Promise<number | undefined> {
    const found = this.byText.get(sql);
    if (found !== undefined) {
      // Most recently used last.
      this.byText.delete(sql);
      this.byText.set(sql, found);
      return found;
    }
    const statements: number[] = [];
    for await (const stmt of this.sqlite3.statements(this.db, sql, {
      unscoped: true,
      flags: SQLITE_PREPARE_PERSISTENT,
    })) {
      statements.push(stmt);
    }
    if (statements.length !== 1) {
      for (const stmt of statements) await this.sqlite3.finalize(stmt);
      return undefined;
    }
    const [stmt] = statements as [number];
    this.byText.set(sql, stmt);
    if (this.byText.size > PREPARED_LIMIT) {
      const [oldest] = this.byText;
      this.byText.delete(oldest![0]);
      await this.sqlite3.finalize(oldest![1]);
    }
    return stmt;
  }

  async finalizeAll(): Promise<void> {
    for (const stmt of this.byText.values()) await this.sqlite3.finalize(stmt);
    this.byText.clear();
  }
}

/** SQLite's own errors: they carry SQLite's result code. */
export function isSqlError(error: unknown): error is Error & { code: number } {
  return error instanceof SQLite.SQLiteError;
}

// The worker's methods: set-up of the one open database, the file map, and every database operation.
import { failure, NotFound, ok, OperationFailed, type Answer } from "./answer.js";
import { isSqlError, type SqlEngine } from "./engine.js";
import { contactOperations } from "./operations/contacts.js";
import { conversationOperations } from "./operations/conversations.js";
import { groupOperations } from "./operations/groups.js";
import { messageOperations } from "./operations/messages.js";
import { syncOperations } from "./operations/sync.js";
import { unreadOperations } from "./operations/unread.js";
import { listArg, type Operations } from "./operations/common.js";
import { errorMessage, methodNotFound, thrownOutcome, type Handler, type Outcome } from "./rpc.js";
import { createTableSql, LATE_COLUMNS, quoteIdentifier, SCHEMA_STAMP, TABLES } from "./schema.js";
import { Store } from "./store.js";

export const DEFAULT_SQL_WASM_PATH = "/sql-wasm.wasm";
/** SQLite's page cache: a conversation's recent history and its indexes stay in memory. */
const CACHE_KIB = 16_384;

export interface DatabaseWorkerOptions {
  /** Loads the SQLite engine of the given WebAssembly location; one load at a time. */
  loadEngine: (wasmPath: string) => Promise<SqlEngine>;
  now?: () => number;
}

/** The database file of a user: "/sql/" + data folder + user id + ".sqlite". */
export function databaseFileName(userID: string, dataDir: string): string {
  return `/sql/${dataDir}${userID}.sqlite`;
}

/** The names of the database's tables, in order. */
async function tableNames(store: Store): Promise<unknown[]> {
  const rows = await store.query(`select "name" from "sqlite_master" where "type" = 'table' order by "name"`);
  return rows.map((row) => row.name);
}

type Method = (...params: unknown[]) => Promise<unknown>;

/** A database file opened with its schema checked, and what the check did to each table. */
interface OpenedDatabase {
  path: string;
  store: Store;
  results: { table: string; created: boolean }[];
}

/** The user id and data folder of an open: the user id is the file's name and must be given. */
function fileOf(userID: unknown, dataDir: unknown): [string, string] {
  if (typeof userID !== "string" || userID === "") throw new OperationFailed("must speciefic database file");
  return [userID, typeof dataDir === "string" ? dataDir : ""];
}

export class DatabaseWorker {
  private wasmPath = DEFAULT_SQL_WASM_PATH;
  private engine: Promise<SqlEngine> | undefined;
  private openPath = "";
  /** What the open database was opened with, to open it again from its store after a failed write. */
  private opened: { userID: string; dataDir: string } | undefined;
  /** A write of the open database to its store failed: it holds changes the store does not. */
  private storeFailed = false;
  private store: Store | undefined;
  /**
   * The database of the account about to log in, opened ahead of its login (`prepareDB`) and kept aside
   * until an `initDB` of the same file takes it; nothing else reaches it meanwhile.
   */
  private prepared: OpenedDatabase | undefined;
  private readonly files = new Map<string, Blob>();
  private readonly operations: Operations;
  private readonly setup: Record<string, Method>;

  constructor(private readonly options: DatabaseWorkerOptions) {
    const now = options.now ?? (() => Date.now());
    this.operations = {
      ...messageOperations,
      ...conversationOperations(now),
      ...contactOperations,
      ...groupOperations,
      ...syncOperations,
      ...unreadOperations,
    };
    this.setup = {
      setSqlWasmPath: async (path) => {
        if (typeof path !== "string" || path === "")
          throw new OperationFailed("engine location must be a text");
        this.wasmPath = path;
        // The engine is a large module: it loads from here on, beside the rest of the start, so the first
        // open finds it ready instead of compiling it inside the core's time limit for that call.
        this.loadEngine().catch(() => undefined);
      },
      // Answers once the engine is loaded, so that a caller can wait for it before an open that has a
      // time limit of its own.
      engineReady: async () => void (await this.loadedEngine()),
      initDB: (userID, dataDir) => this.initDB(userID, dataDir),
      // Opens the database of the account being restored while the page and the IM core still start, so
      // that the core's own open at its login only takes it. Does nothing while a database is open.
      prepareDB: async (userID, dataDir) => {
        const path = databaseFileName(...fileOf(userID, dataDir));
        if (this.store !== undefined || this.prepared?.path === path) return;
        await this.closePrepared();
        this.prepared = await this.openDatabase(path);
      },
      // Several database operations, each [method, ...params], committed together or not at all: a sync
      // batch's messages and its conversation in one commit and one round trip. Answers their results.
      runInTransaction: async (calls) => {
        const steps = listArg(calls, "operations").map((entry) => {
          const [name, ...params] = Array.isArray(entry) ? (entry as unknown[]) : [];
          if (typeof name !== "string" || !Object.hasOwn(this.operations, name))
            throw new OperationFailed(`no database operation ${JSON.stringify(name ?? entry)}`);
          return { operation: this.operations[name]!, params };
        });
        const store = this.openStore();
        return store.transaction(async () => {
          const results: unknown[] = [];
          for (const step of steps) results.push(await step.operation(store, ...step.params));
          return results;
        });
      },
      close: () => this.close(),
      exportDB: () => this.exportDB(),
      getRowsModified: async () => this.openStore().connection.changes(),
      getExistedTables: async () => tableNames(this.openStore()),
      fileMapSet: async (uuid, file) => {
        if (typeof uuid !== "string" || !(file instanceof Blob))
          throw new OperationFailed("fileMapSet needs a uuid and a file");
        this.files.set(uuid, file);
      },
      fileMapClear: async () => this.files.clear(),
      wasmOpen: async (uuid) => this.file(uuid).size,
      // Reads go straight to the file, so there is no handle to release; the entry stays until cleared.
      wasmClose: async (uuid) => void this.file(uuid),
    };
  }

  /**
   * Answers one channel request; an unknown name is "Method not found". A request that committed is
   * answered once its commit is kept, and the next request runs meanwhile (its commit joins the store's
   * next write); a commit the store failed answers a failure, and the database is opened again from the
   * store before the next request, so nothing answers from changes the store lost.
   */
  readonly handle: Handler = async (method, params) => {
    if (this.storeFailed) await this.reopen();
    const before = this.store?.connection.newestCommit();
    const outcome = await this.run(method, params);
    const after = this.store?.connection.newestCommit();
    if (after === undefined || after === before) return outcome;
    return {
      later: after.then(
        () => outcome,
        (error: unknown): Outcome => {
          this.storeFailed = true;
          const reason = `the database could not store this: ${errorMessage(error)}`;
          return { result: failure(new OperationFailed(reason)) };
        },
      ),
    };
  };

  private async run(method: string, params: unknown[]): Promise<Outcome> {
    if (method === "wasmRead") {
      try {
        return { result: await this.wasmRead(params[0], params[1], params[2]) };
      } catch (error) {
        return { result: failure(error) };
      }
    }
    const setupMethod = Object.hasOwn(this.setup, method) ? this.setup[method] : undefined;
    const operation = Object.hasOwn(this.operations, method) ? this.operations[method] : undefined;
    if (setupMethod === undefined && operation === undefined) return { error: methodNotFound(method) };
    try {
      const result =
        setupMethod !== undefined
          ? await setupMethod(...params)
          : await operation!(this.openStore(), ...params);
      return { result: ok(result) };
    } catch (error) {
      if (error instanceof NotFound || error instanceof OperationFailed || isSqlError(error)) {
        return { result: failure(error) };
      }
      return thrownOutcome(error);
    }
  }

  private async reopen(): Promise<void> {
    this.storeFailed = false;
    const opened = this.opened;
    // Its changes the store lacks are dropped with it.
    await this.close().catch(() => undefined);
    // A database that does not open again answers "database is not open" to what comes next.
    if (opened !== undefined) await this.initDB(opened.userID, opened.dataDir).catch(() => undefined);
  }

  /**
   * Runs one SQL text on the open database. Diagnostics only: the channel never reaches it, so no
   * text from outside can become a statement.
   */
  async exec(sql: string): Promise<Answer> {
    try {
      return ok(await this.openStore().query(sql));
    } catch (error) {
      return failure(error);
    }
  }

  // One load at a time; a load that failed is forgotten, so the next open tries again.
  private loadEngine(): Promise<SqlEngine> {
    if (this.engine === undefined) {
      const loading = this.options.loadEngine(this.wasmPath);
      this.engine = loading;
      loading.catch(() => {
        if (this.engine === loading) this.engine = undefined;
      });
    }
    return this.engine;
  }

  private async loadedEngine(): Promise<SqlEngine> {
    try {
      return await this.loadEngine();
    } catch (error) {
      throw new OperationFailed(`cannot load the database engine: ${errorMessage(error)}`);
    }
  }

  private async initDB(userID: unknown, dataDir: unknown): Promise<unknown> {
    const [user, folder] = fileOf(userID, dataDir);
    const path = databaseFileName(user, folder);
    // Opened ahead for this very file: taken once. Opened for another: closed, as any open database is.
    const prepared = this.prepared?.path === path ? this.prepared : undefined;
    if (prepared !== undefined) this.prepared = undefined;
    await this.close();
    const opened = prepared ?? (await this.openDatabase(path));
    this.store = opened.store;
    this.openPath = path;
    this.opened = { userID: user, dataDir: folder };
    return opened.results;
  }

  /** Opens (or creates) a database file with its pragmas, missing tables and late columns. */
  private async openDatabase(path: string): Promise<OpenedDatabase> {
    const engine = await this.loadedEngine();
    const connection = await engine.open(path);
    const store = new Store(connection);
    try {
      // The page size only takes effect on an empty file: an existing database keeps the size it was
      // made with (and the first store refused the pragma on a file with pages).
      const [pages] = await store.query("PRAGMA page_count;");
      if (Number(pages?.page_count ?? 0) === 0) await store.query("PRAGMA page_size=8192;");
      await store.query("PRAGMA journal_mode=MEMORY;");
      // The worker is the file's only user: holding the lock while the file is open keeps SQLite's
      // cached pages valid between statements.
      await store.query("PRAGMA locking_mode=EXCLUSIVE;");
      await store.query(`PRAGMA cache_size=-${CACHE_KIB};`);
      // Only the missing tables and late columns cost a statement, and a file stamped by this schema
      // has none: an open is on the way to the first screen, and the engine runs its least optimised
      // code then.
      const [stamp] = await store.query("PRAGMA user_version;");
      if (Number(stamp?.user_version) === SCHEMA_STAMP) {
        const results = Object.values(TABLES).map((table) => ({ table: table.name, created: false }));
        return { path, store, results };
      }
      const results: { table: string; created: boolean }[] = [];
      const existing = new Set(await tableNames(store));
      for (const table of Object.values(TABLES)) {
        const created = !existing.has(table.name);
        if (created) await store.query(createTableSql(table.name, table));
        results.push({ table: table.name, created });
      }
      const lateTables = [...new Set(LATE_COLUMNS.map((late) => late.table))];
      const present = await store.query(
        `select m."name" || '.' || c."name" as "column" from "sqlite_master" m, pragma_table_info(m."name") c
         where m."type" = 'table' and m."name" in (${lateTables.map(() => "?").join(", ")})`,
        lateTables,
      );
      const columns = new Set(present.map((row) => row.column));
      for (const late of LATE_COLUMNS.filter((late) => !columns.has(`${late.table}.${late.column}`))) {
        await store.query(
          `alter table ${quoteIdentifier(late.table)} add column ${quoteIdentifier(late.column)} ${late.type}`,
        );
      }
      await store.query(`PRAGMA user_version=${SCHEMA_STAMP};`);
      return { path, store, results };
    } catch (error) {
      await connection.close();
      throw error;
    }
  }

  /** A download address of the whole open database file. */
  private async exportDB(): Promise<string> {
    this.openStore();
    const engine = await this.engine!;
    const bytes = await engine.readFile(this.openPath);
    return URL.createObjectURL(new Blob([bytes as BlobPart], { type: "application/vnd.sqlite3" }));
  }

  // Closes the open database and one opened ahead that no login took: one file open at a time.
  private async close(): Promise<void> {
    const store = this.store;
    this.store = undefined;
    this.opened = undefined;
    await this.closePrepared();
    await store?.connection.close();
  }

  private async closePrepared(): Promise<void> {
    const prepared = this.prepared;
    this.prepared = undefined;
    await prepared?.store.connection.close();
  }

  private openStore(): Store {
    if (this.store === undefined) throw new OperationFailed("database is not open");
    return this.store;
  }

  private file(uuid: unknown): Blob {
    const file = typeof uuid === "string" ? this.files.get(uuid) : undefined;
    if (file === undefined) throw new NotFound("file not found");
    return file;
  }

  private async wasmRead(uuid: unknown, offset: unknown, length: unknown): Promise<ArrayBuffer> {
    const file = this.file(uuid);
    const start = Number(offset);
    const count = Number(length);
    if (!Number.isSafeInteger(start) || !Number.isSafeInteger(count) || start < 0 || count < 0) {
      throw new OperationFailed("wasmRead needs an offset and a length");
    }
    return file.slice(start, start + count).arrayBuffer();
  }
}

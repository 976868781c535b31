// Reads and writes of records through the schema: every identifier comes from the table declarations,
// every value is a bound parameter.
import { isConversationID } from "@zelquin/core/records";
import { NotFound, OperationFailed } from "./answer.js";
import type { Row, SqlConnection } from "./engine.js";
import { recordToColumns, rowToRecord, type RecordValue } from "./naming.js";
import {
  createTableSql,
  MESSAGE_TABLE,
  MESSAGE_TABLE_PREFIX,
  messageIndexSql,
  quoteIdentifier,
  type Table,
} from "./schema.js";

/** A table as a statement names it: its declaration and its (quoted) name. */
export interface TableRef {
  readonly definition: Table;
  readonly sqlName: string;
}

export const tableRef = (definition: Table): TableRef => ({
  definition,
  sqlName: quoteIdentifier(definition.name),
});

export type Where = Record<string, unknown>;

/** Rows per insert statement: a sync batch in one statement, far below SQLite's limit of bound values. */
const ROWS_PER_INSERT = 100;

const sameColumns = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((column, index) => column === b[index]);

export interface ListOptions {
  /** Extra condition over declared columns, with `?` for each of `params`. */
  condition?: string;
  params?: unknown[];
  orderBy?: string;
  limit?: number;
  offset?: number;
}

/** Placeholders for an `in (...)` list: only their count comes from the argument. */
export function placeholders(count: number): string {
  return Array.from({ length: count }, () => "?").join(", ");
}

/** Equality on each of `where`'s columns, and the extra condition when there is one. */
function whereClause(
  where: Where,
  condition?: string,
  conditionParams: readonly unknown[] = [],
): { sql: string; params: unknown[] } {
  const columns = Object.keys(where);
  const terms = columns.map((column) => `${quoteIdentifier(column)} = ?`);
  const params = columns.map((column) => where[column]);
  if (condition !== undefined) {
    terms.push(`(${condition})`);
    params.push(...conditionParams);
  }
  return { sql: terms.length === 0 ? "" : ` where ${terms.join(" and ")}`, params };
}

export class Store {
  private readonly messageTables = new Set<string>();
  private inTransaction = false;

  constructor(readonly connection: SqlConnection) {}

  query(sql: string, params: readonly unknown[] = []): Promise<Row[]> {
    return this.connection.query(sql, params);
  }

  /** The message table of a conversation, made on first use; an id of no known form is refused. */
  async messageTable(conversationID: unknown): Promise<TableRef> {
    if (typeof conversationID !== "string" || !isConversationID(conversationID)) {
      throw new OperationFailed(`invalid conversation id ${JSON.stringify(conversationID)}`);
    }
    const name = MESSAGE_TABLE_PREFIX + conversationID;
    if (!this.messageTables.has(name)) {
      await this.query(createTableSql(name, MESSAGE_TABLE));
      for (const statement of messageIndexSql(name)) await this.query(statement);
      this.messageTables.add(name);
    }
    return { definition: MESSAGE_TABLE, sqlName: quoteIdentifier(name) };
  }

  /** The names of the message tables the database holds. */
  async existingMessageTables(): Promise<string[]> {
    const rows = await this.query(
      `select "name" from "sqlite_master" where "type" = 'table' and substr("name", 1, ?) = ?`,
      [MESSAGE_TABLE_PREFIX.length, MESSAGE_TABLE_PREFIX],
    );
    return rows.map((row) => String(row.name));
  }

  async list(table: TableRef, where: Where = {}, options: ListOptions = {}): Promise<RecordValue[]> {
    const clause = whereClause(where, options.condition, options.params);
    let sql = `select * from ${table.sqlName}${clause.sql}`;
    const params = clause.params;
    if (options.orderBy !== undefined) sql += ` order by ${options.orderBy}`;
    if (options.limit !== undefined) {
      sql += " limit ? offset ?";
      params.push(options.limit, options.offset ?? 0);
    }
    const rows = await this.query(sql, params);
    return rows.map((row) => rowToRecord(table.definition, row));
  }

  /** Rows whose `column` holds one of `values` (and that match `where`); only the count of values shapes the SQL. */
  async listIn(
    table: TableRef,
    column: string,
    values: unknown[],
    where: Where = {},
    orderBy?: string,
  ): Promise<RecordValue[]> {
    if (values.length === 0) return [];
    return this.list(table, where, {
      condition: `${quoteIdentifier(column)} in (${placeholders(values.length)})`,
      params: values,
      ...(orderBy !== undefined ? { orderBy } : {}),
    });
  }

  async get(table: TableRef, where: Where, missing: string): Promise<RecordValue> {
    const [found] = await this.list(table, where, { limit: 1 });
    if (found === undefined) throw new NotFound(missing);
    return found;
  }

  /** Inserts a record; `replace` overwrites a row with the same key. */
  async insert(table: TableRef, value: RecordValue, replace = false): Promise<void> {
    await this.insertAll(table, [value], replace);
  }

  /**
   * Inserts every record in one transaction: all of them are written or none. Records that name the
   * same columns go into one statement together, up to `ROWS_PER_INSERT` at a time.
   */
  async insertAll(table: TableRef, values: readonly RecordValue[], replace = false): Promise<void> {
    const rows = values.map((value) => {
      const row = recordToColumns(table.definition, value);
      if (row.columns.length === 0)
        throw new OperationFailed(`no column of ${table.definition.name} in the record`);
      return row;
    });
    const verb = replace ? "insert or replace" : "insert";
    const write = async () => {
      for (let start = 0; start < rows.length;) {
        const columns = rows[start]!.columns;
        let end = start + 1;
        while (end < rows.length && end - start < ROWS_PER_INSERT && sameColumns(rows[end]!.columns, columns))
          end++;
        const tuple = `(${placeholders(columns.length)})`;
        await this.query(
          `${verb} into ${table.sqlName} (${columns.map(quoteIdentifier).join(", ")}) values ${Array.from({ length: end - start }, () => tuple).join(", ")}`,
          rows.slice(start, end).flatMap((row) => row.values),
        );
        start = end;
      }
    };
    if (rows.length <= 1) await write();
    else await this.transaction(write);
  }

  /** Sets the record's columns (those it names) on the rows `where` selects; answers the rows changed. */
  async update(table: TableRef, fields: RecordValue, where: Where): Promise<number> {
    const { columns, values } = recordToColumns(table.definition, fields);
    if (columns.length === 0) return 0;
    const clause = whereClause(where);
    await this.query(
      `update ${table.sqlName} set ${columns.map((column) => `${quoteIdentifier(column)} = ?`).join(", ")}${clause.sql}`,
      [...values, ...clause.params],
    );
    return this.connection.changes();
  }

  async remove(
    table: TableRef,
    where: Where,
    condition?: { sql: string; params: unknown[] },
  ): Promise<number> {
    const clause = whereClause(where, condition?.sql, condition?.params);
    await this.query(`delete from ${table.sqlName}${clause.sql}`, clause.params);
    return this.connection.changes();
  }

  /**
   * Runs `work` in one transaction: all of it is written or none. Work that opens a transaction of its
   * own inside joins this one, so that several operations commit once, together.
   */
  async transaction<T>(work: () => Promise<T>): Promise<T> {
    if (this.inTransaction) return work();
    await this.query("begin");
    this.inTransaction = true;
    try {
      const result = await work();
      await this.query("commit");
      return result;
    } catch (error) {
      // Tables made inside are gone with the rollback.
      this.messageTables.clear();
      await this.query("rollback");
      throw error;
    } finally {
      this.inTransaction = false;
    }
  }
}

/** The primary-key values of a record, for `where`. */
export function keyOf(table: TableRef, value: RecordValue): Where {
  const { columns, values } = recordToColumns(
    {
      ...table.definition,
      columns: table.definition.columns.filter((c) => table.definition.primaryKey.includes(c.name)),
    },
    value,
  );
  if (columns.length !== table.definition.primaryKey.length) {
    throw new OperationFailed(`record lacks the key of ${table.definition.name}`);
  }
  return Object.fromEntries(columns.map((column, index) => [column, values[index]]));
}

// Building blocks of the database operations: argument reading and the common shapes
// (get one by key, list, insert, update by key, delete) declared per table.
import { errorMessage } from "../rpc.js";
import { NotFound, OperationFailed } from "../answer.js";
import type { RecordValue } from "../naming.js";
import { keyOf, tableRef, type ListOptions, type Store, type TableRef } from "../store.js";
import type { Table } from "../schema.js";

export type Operation = (store: Store, ...params: unknown[]) => Promise<unknown>;
export type Operations = Record<string, Operation>;

export function text(value: unknown, name: string): string {
  if (typeof value !== "string") throw new OperationFailed(`${name} must be a text`);
  return value;
}

export function integer(value: unknown, name: string): number {
  const number = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  if (typeof number !== "number" || !Number.isSafeInteger(number))
    throw new OperationFailed(`${name} must be an integer`);
  return number;
}

/** The `limit` and `offset` of a page of rows, read from the count and offset arguments. */
export function pageOf(offset: unknown, count: unknown): { limit: number; offset: number } {
  return { limit: integer(count, "count"), offset: integer(offset, "offset") };
}

/** A `like ? escape '\'` pattern that finds the keyword anywhere, its wildcards taken as plain characters. */
export function likeKeyword(keyword: unknown): string {
  return `%${text(keyword, "keyword").replace(/[\\%_]/g, (character) => `\\${character}`)}%`;
}

export function flag(value: unknown): boolean {
  return value === true || value === 1 || value === "true";
}

function parsed(value: unknown, name: string): unknown {
  if (typeof value !== "string") return value;
  try {
    return JSON.parse(value);
  } catch (error) {
    throw new OperationFailed(`${name}: ${errorMessage(error)}`);
  }
}

/** A record argument: a JSON text of an object, or the object itself. */
export function recordArg(value: unknown, name = "record"): RecordValue {
  const object = parsed(value, name);
  if (typeof object !== "object" || object === null || Array.isArray(object)) {
    throw new OperationFailed(`${name} must be a JSON object`);
  }
  return object as RecordValue;
}

/** A list argument: a JSON text of a list, or the list itself. */
export function listArg(value: unknown, name = "list"): unknown[] {
  const list = parsed(value, name);
  if (!Array.isArray(list)) throw new OperationFailed(`${name} must be a JSON list`);
  return list;
}

export function recordsArg(value: unknown, name = "records"): RecordValue[] {
  return listArg(value, name).map((entry, index) => recordArg(entry, `${name}[${index}]`));
}

export const refs = <T extends Record<string, Table>>(tables: T): { [K in keyof T]: TableRef } =>
  Object.fromEntries(Object.entries(tables).map(([key, table]) => [key, tableRef(table)])) as {
    [K in keyof T]: TableRef;
  };

/** The not-found text of a row looked up by its id, e.g. "no group with id g1". */
export const noSuch =
  (what: string) =>
  (id: unknown): string =>
    `no ${what} with id ${String(id)}`;

/** Get one row by the given key columns (taken from the arguments in order), or answer not found. */
export function getBy(
  table: TableRef,
  columns: string[],
  missing: (...params: unknown[]) => string,
): Operation {
  return (store, ...params) =>
    store.get(
      table,
      Object.fromEntries(columns.map((column, index) => [column, params[index]])),
      missing(...params),
    );
}

/** List rows whose columns equal the arguments (in order). */
export function listBy(table: TableRef, columns: string[] = [], options: ListOptions = {}): Operation {
  return (store, ...params) =>
    store.list(table, Object.fromEntries(columns.map((column, index) => [column, params[index]])), options);
}

/** List rows whose `column` is one of the JSON list argument, further filtered by the remaining columns. */
export function listIn(table: TableRef, column: string, alsoEqual: string[] = []): Operation {
  return (store, ids, ...params) =>
    store.listIn(
      table,
      column,
      listArg(ids, `${column} list`),
      Object.fromEntries(alsoEqual.map((name, index) => [name, params[index]])),
    );
}

export function insertOne(table: TableRef, replace = false): Operation {
  return async (store, value) => {
    await store.insert(table, recordArg(value), replace);
  };
}

export function insertMany(table: TableRef, replace = false): Operation {
  return async (store, values) => {
    await store.insertAll(table, recordsArg(values), replace);
  };
}

/** Update the row the record's key names with the record's other columns. */
export function updateOne(table: TableRef, missing?: (value: RecordValue) => string): Operation {
  return async (store, value) => {
    const record = recordArg(value);
    const changed = await store.update(table, record, keyOf(table, record));
    if (changed === 0 && missing !== undefined) throw new NotFound(missing(record));
    return changed;
  };
}

export function deleteBy(table: TableRef, columns: string[]): Operation {
  return async (store, ...params) => {
    await store.remove(table, Object.fromEntries(columns.map((column, index) => [column, params[index]])));
  };
}

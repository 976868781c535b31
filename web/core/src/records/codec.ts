// One codec for every JSON record of the IM data model: a record declares its keys once, in wire order,
// and the same declaration writes it (ordered keys, empty values left out where the record says so)
// and reads it back with its types checked.

export type Result<T, E = string> = { ok: true; value: T } | { ok: false; error: E };

export type JsonRecord = Record<string, unknown>;

type Kind = "text" | "int" | "float" | "bool" | "opaque" | "record" | "list";

export interface Field {
  readonly key: string;
  readonly kind: Kind;
  /** Left out of the JSON when it holds the empty value ("", empty list, absent record). */
  readonly omitEmpty: boolean;
  /** Shape of a record field or of the items of a list field; a thunk so records can nest themselves. */
  readonly item?: () => Schema | "text";
}

export type Schema = readonly Field[];

export const text = (key: string, omitEmpty = true): Field => ({ key, kind: "text", omitEmpty });
export const int = (key: string): Field => ({ key, kind: "int", omitEmpty: false });
export const float = (key: string): Field => ({ key, kind: "float", omitEmpty: false });
export const bool = (key: string): Field => ({ key, kind: "bool", omitEmpty: false });
/** A nested JSON object kept as given (for example a `MediaEnc`); left out when absent. */
export const opaque = (key: string): Field => ({ key, kind: "opaque", omitEmpty: true });
export const record = (key: string, schema: () => Schema): Field => ({
  key,
  kind: "record",
  omitEmpty: true,
  item: schema,
});
export const list = (key: string, item: () => Schema | "text"): Field => ({
  key,
  kind: "list",
  omitEmpty: true,
  item,
});

function isEmpty(field: Field, value: unknown): boolean {
  if (value === undefined || value === null) return true;
  if (field.kind === "text") return value === "";
  if (field.kind === "list") return Array.isArray(value) && value.length === 0;
  return false;
}

function defaultOf(field: Field): unknown {
  switch (field.kind) {
    case "text":
      return "";
    case "int":
    case "float":
      return 0;
    case "bool":
      return false;
    default:
      return undefined;
  }
}

/** Builds the JSON-ready object of `value` with the schema's keys in order; unknown keys are dropped. */
export function encodeRecord(schema: Schema, value: object): JsonRecord {
  const source = value as JsonRecord;
  const out: JsonRecord = {};
  for (const field of schema) {
    const raw = source[field.key];
    if (field.omitEmpty && isEmpty(field, raw)) continue;
    out[field.key] = encodeValue(field, raw ?? defaultOf(field));
  }
  return out;
}

function encodeValue(field: Field, raw: unknown): unknown {
  if (field.kind === "record") return encodeRecord(field.item!() as Schema, raw as object);
  if (field.kind === "list") {
    const item = field.item!();
    const items = Array.isArray(raw) ? raw : [];
    return item === "text" ? items : items.map((entry) => encodeRecord(item, entry as object));
  }
  return raw;
}

export function encodeJson(schema: Schema, value: object): string {
  return JSON.stringify(encodeRecord(schema, value));
}

/** Reads a record: numbers and flags missing from the JSON become 0 and false, other absent keys stay absent. */
export function decodeRecord(schema: Schema, raw: unknown, path = "record"): Result<JsonRecord> {
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) {
    return { ok: false, error: `${path}: expected an object` };
  }
  const source = raw as JsonRecord;
  const out: JsonRecord = {};
  for (const field of schema) {
    const value = source[field.key];
    if (value === undefined || value === null) {
      const fallback = defaultOf(field);
      if (fallback !== undefined && fallback !== "") out[field.key] = fallback;
      continue;
    }
    const decoded = decodeValue(field, value, `${path}.${field.key}`);
    if (!decoded.ok) return decoded;
    out[field.key] = decoded.value;
  }
  return { ok: true, value: out };
}

function decodeValue(field: Field, value: unknown, path: string): Result<unknown> {
  const fail = (what: string): Result<unknown> => ({ ok: false, error: `${path}: expected ${what}` });
  switch (field.kind) {
    case "text":
      return typeof value === "string" ? { ok: true, value } : fail("a text");
    case "int":
      return typeof value === "number" && Number.isInteger(value) ? { ok: true, value } : fail("an integer");
    case "float":
      return typeof value === "number" && Number.isFinite(value) ? { ok: true, value } : fail("a number");
    case "bool":
      return typeof value === "boolean" ? { ok: true, value } : fail("a flag");
    case "opaque":
      return typeof value === "object" && !Array.isArray(value) ? { ok: true, value } : fail("an object");
    case "record":
      return decodeRecord(field.item!() as Schema, value, path);
    case "list": {
      if (!Array.isArray(value)) return fail("a list");
      const item = field.item!();
      const items: unknown[] = [];
      for (const [index, entry] of value.entries()) {
        if (item === "text") {
          if (typeof entry !== "string") return { ok: false, error: `${path}[${index}]: expected a text` };
          items.push(entry);
        } else {
          const decoded = decodeRecord(item, entry, `${path}[${index}]`);
          if (!decoded.ok) return decoded;
          items.push(decoded.value);
        }
      }
      return { ok: true, value: items };
    }
  }
}

export function decodeJson(schema: Schema, textValue: string, path = "record"): Result<JsonRecord> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(textValue);
  } catch (error) {
    return { ok: false, error: `${path}: ${error instanceof Error ? error.message : String(error)}` };
  }
  return decodeRecord(schema, parsed, path);
}

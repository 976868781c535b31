// A small typed proto3 codec: each message declares its fields once and one generic encoder and
// decoder serve them all. Only what the IM server's payloads use: varint scalars, strings, bytes,
// nested messages, repeated fields (numbers packed) and maps with string keys.
import { ByteWriter } from "./bytes.ts";

export type ScalarType = "string" | "bytes" | "bool" | "int32" | "int64" | "uint32" | "uint64";

type ScalarValue<S extends ScalarType> = S extends "string"
  ? string
  : S extends "bytes"
    ? Uint8Array
    : S extends "bool"
      ? boolean
      : number;

export interface MessageType<T> {
  readonly fields: ReadonlyArray<FieldSpec>;
  readonly byNumber: ReadonlyMap<number, FieldSpec>;
  // Only carries T for inference.
  readonly sample?: T;
}

type ValueType = ScalarType | MessageType<unknown>;
type ValueOf<V> = V extends ScalarType ? ScalarValue<V> : V extends MessageType<infer T> ? T : never;

export interface FieldDef<V extends ValueType, M extends "single" | "repeated" | "map"> {
  readonly no: number;
  readonly value: V;
  readonly mode: M;
}

interface FieldSpec {
  readonly name: string;
  readonly no: number;
  readonly value: ValueType;
  readonly mode: "single" | "repeated" | "map";
}

export function field<V extends ValueType>(no: number, value: V): FieldDef<V, "single"> {
  return { no, value, mode: "single" };
}
export function repeated<V extends ValueType>(no: number, value: V): FieldDef<V, "repeated"> {
  return { no, value, mode: "repeated" };
}
// map<string, V>
export function map<V extends ValueType>(no: number, value: V): FieldDef<V, "map"> {
  return { no, value, mode: "map" };
}

type FieldValue<F> =
  F extends FieldDef<infer V, "repeated">
    ? Array<ValueOf<V>>
    : F extends FieldDef<infer V, "map">
      ? Record<string, ValueOf<V>>
      : F extends FieldDef<infer V, "single">
        ? V extends MessageType<infer T>
          ? T | undefined
          : ValueOf<V>
        : never;

type Fields = Record<string, FieldDef<ValueType, "single" | "repeated" | "map">>;

export type MessageOf<F extends Fields> = { [K in keyof F]: FieldValue<F[K]> };
export type Infer<M> = M extends MessageType<infer T> ? T : never;

export function message<F extends Fields>(fields: F): MessageType<MessageOf<F>> {
  const list = Object.entries(fields).map(([name, def]) => ({
    name,
    no: def.no,
    value: def.value,
    mode: def.mode,
  }));
  list.sort((a, b) => a.no - b.no);
  return { fields: list, byNumber: new Map(list.map((spec) => [spec.no, spec])) };
}

const wireVarint = 0;
const wireI64 = 1;
const wireLen = 2;
const wireI32 = 5;

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder("utf-8");

class Writer extends ByteWriter {
  varint(value: number): void {
    if (value < 0 || !Number.isSafeInteger(value)) {
      // Negative numbers travel as their 64-bit two's complement: always ten bytes.
      let big = BigInt.asUintN(64, BigInt(Math.trunc(value)));
      while (big >= 0x80n) {
        this.byte(Number(big & 0x7fn) | 0x80);
        big >>= 7n;
      }
      this.byte(Number(big));
      return;
    }
    while (value >= 0x80) {
      this.byte((value % 0x80) | 0x80);
      value = Math.floor(value / 0x80);
    }
    this.byte(value);
  }

  key(no: number, wire: number): void {
    this.varint(no * 8 + wire);
  }

  bytes(data: Uint8Array): void {
    this.varint(data.length);
    this.raw(data);
  }
}

class ProtoFault extends Error {}

class Reader {
  offset: number;
  constructor(
    private readonly data: Uint8Array,
    start = 0,
    readonly end = data.length,
  ) {
    this.offset = start;
  }

  get done(): boolean {
    return this.offset >= this.end;
  }

  varintBig(): bigint {
    let result = 0n;
    for (let shift = 0n; shift < 70n; shift += 7n) {
      if (this.offset >= this.end) throw new ProtoFault("truncated varint");
      const byte = this.data[this.offset++] as number;
      result |= BigInt(byte & 0x7f) << shift;
      if (byte < 0x80) return result;
    }
    throw new ProtoFault("varint too long");
  }

  varint(): number {
    // Fast path for the common short values, exact up to 2^49.
    let result = 0;
    let scale = 1;
    const start = this.offset;
    for (let i = 0; i < 7; i++) {
      if (this.offset >= this.end) throw new ProtoFault("truncated varint");
      const byte = this.data[this.offset++] as number;
      result += (byte & 0x7f) * scale;
      if (byte < 0x80) return result;
      scale *= 0x80;
    }
    this.offset = start;
    return Number(BigInt.asUintN(64, this.varintBig()));
  }

  length(): Reader {
    const size = this.varint();
    if (size > this.end - this.offset) throw new ProtoFault("length beyond the message");
    const inner = new Reader(this.data, this.offset, this.offset + size);
    this.offset += size;
    return inner;
  }

  slice(): Uint8Array {
    const inner = this.length();
    return this.data.slice(inner.offset, inner.end);
  }

  skip(wire: number): void {
    if (wire === wireVarint) this.varintBig();
    else if (wire === wireLen) this.length();
    else if (wire === wireI64) this.advance(8);
    else if (wire === wireI32) this.advance(4);
    else throw new ProtoFault(`unsupported wire type ${wire}`);
  }

  private advance(count: number): void {
    if (count > this.end - this.offset) throw new ProtoFault("truncated field");
    this.offset += count;
  }
}

function isScalar(value: ValueType): value is ScalarType {
  return typeof value === "string";
}

function scalarZero(type: ScalarType): unknown {
  if (type === "string") return "";
  if (type === "bytes") return new Uint8Array();
  if (type === "bool") return false;
  return 0;
}

function isZeroScalar(type: ScalarType, value: unknown): boolean {
  if (type === "bytes") return (value as Uint8Array | undefined)?.length === 0 || value === undefined;
  return value === undefined || value === scalarZero(type);
}

function writeScalar(w: Writer, no: number, type: ScalarType, value: unknown): void {
  if (type === "string" || type === "bytes") {
    w.key(no, wireLen);
    w.bytes(type === "string" ? utf8Encoder.encode(value as string) : (value as Uint8Array));
    return;
  }
  w.key(no, wireVarint);
  w.varint(type === "bool" ? (value ? 1 : 0) : (value as number));
}

function writeValue(w: Writer, no: number, value: ValueType, data: unknown): void {
  if (isScalar(value)) return writeScalar(w, no, value, data);
  w.key(no, wireLen);
  w.bytes(encodeProto(value, data));
}

function isPackable(value: ValueType): boolean {
  return isScalar(value) && value !== "string" && value !== "bytes";
}

export function encodeProto<T>(type: MessageType<T>, record: Partial<T> | unknown): Uint8Array {
  const w = new Writer();
  const source = (record ?? {}) as Record<string, unknown>;
  for (const spec of type.fields) {
    const data = source[spec.name];
    if (data === undefined || data === null) continue;
    if (spec.mode === "single") {
      if (isScalar(spec.value) && isZeroScalar(spec.value, data)) continue;
      writeValue(w, spec.no, spec.value, data);
    } else if (spec.mode === "repeated") {
      const list = data as unknown[];
      if (list.length === 0) continue;
      if (isPackable(spec.value)) {
        const packed = new Writer();
        for (const item of list) packed.varint(spec.value === "bool" ? (item ? 1 : 0) : (item as number));
        w.key(spec.no, wireLen);
        w.bytes(packed.finish());
      } else {
        for (const item of list) writeValue(w, spec.no, spec.value, item);
      }
    } else {
      // Map entries always carry both key and value, even zero ones.
      for (const [key, item] of Object.entries(data as Record<string, unknown>)) {
        const entry = new Writer();
        writeScalar(entry, 1, "string", key);
        writeValue(entry, 2, spec.value, item);
        w.key(spec.no, wireLen);
        w.bytes(entry.finish());
      }
    }
  }
  return w.finish();
}

// A 64-bit value as a number, failing when a number cannot hold it exactly: rounded, a seq or a time
// would silently name another one.
function exact(value: bigint, type: ScalarType): number {
  if (value > BigInt(Number.MAX_SAFE_INTEGER) || value < BigInt(Number.MIN_SAFE_INTEGER))
    throw new ProtoFault(`${type} ${value} is beyond what a number holds exactly`);
  return Number(value);
}

function readScalar(r: Reader, type: ScalarType, wire: number): unknown {
  if (type === "string" || type === "bytes") {
    if (wire !== wireLen) throw new ProtoFault(`wrong wire type ${wire} for ${type}`);
    const bytes = r.slice();
    return type === "string" ? utf8Decoder.decode(bytes) : bytes;
  }
  if (wire !== wireVarint) throw new ProtoFault(`wrong wire type ${wire} for ${type}`);
  switch (type) {
    case "bool":
      return r.varintBig() !== 0n;
    case "int32":
      return Number(BigInt.asIntN(32, r.varintBig()));
    case "uint32":
      return Number(BigInt.asUintN(32, r.varintBig()));
    case "int64":
      return exact(BigInt.asIntN(64, r.varintBig()), type);
    default:
      return exact(BigInt.asUintN(64, r.varintBig()), type);
  }
}

function readValue(r: Reader, value: ValueType, wire: number, into?: unknown): unknown {
  if (isScalar(value)) return readScalar(r, value, wire);
  if (wire !== wireLen) throw new ProtoFault(`wrong wire type ${wire} for a message`);
  return decodeInto(value, r.length(), into as Record<string, unknown> | undefined);
}

function emptyRecord(type: MessageType<unknown>): Record<string, unknown> {
  const record: Record<string, unknown> = {};
  for (const spec of type.fields) {
    if (spec.mode === "repeated") record[spec.name] = [];
    else if (spec.mode === "map") record[spec.name] = {};
    else record[spec.name] = isScalar(spec.value) ? scalarZero(spec.value) : undefined;
  }
  return record;
}

function decodeInto(
  type: MessageType<unknown>,
  r: Reader,
  existing?: Record<string, unknown>,
): Record<string, unknown> {
  const record = existing ?? emptyRecord(type);
  while (!r.done) {
    const key = r.varint();
    const no = Math.floor(key / 8);
    const wire = key % 8;
    const spec = type.byNumber.get(no);
    if (!spec) {
      r.skip(wire);
      continue;
    }
    if (spec.mode === "single") {
      // A repeated message field merges; a repeated scalar takes the last value.
      record[spec.name] = readValue(r, spec.value, wire, record[spec.name]);
    } else if (spec.mode === "repeated") {
      const list = record[spec.name] as unknown[];
      if (wire === wireLen && isPackable(spec.value)) {
        const packed = r.length();
        while (!packed.done) list.push(readScalar(packed, spec.value as ScalarType, wireVarint));
      } else {
        list.push(readValue(r, spec.value, wire));
      }
    } else {
      if (wire !== wireLen) throw new ProtoFault("map entry must be length-delimited");
      const entry = r.length();
      let key = "";
      let item: unknown = isScalar(spec.value) ? scalarZero(spec.value) : emptyRecord(spec.value);
      while (!entry.done) {
        const entryKey = entry.varint();
        const entryNo = Math.floor(entryKey / 8);
        const entryWire = entryKey % 8;
        if (entryNo === 1) key = readScalar(entry, "string", entryWire) as string;
        else if (entryNo === 2) item = readValue(entry, spec.value, entryWire);
        else entry.skip(entryWire);
      }
      (record[spec.name] as Record<string, unknown>)[key] = item;
    }
  }
  return record;
}

export type ProtoResult<T> = { ok: true; value: T } | { ok: false; error: string };

export function decodeProto<T>(type: MessageType<T>, data: Uint8Array): ProtoResult<T> {
  try {
    return { ok: true, value: decodeInto(type as MessageType<unknown>, new Reader(data)) as T };
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}

// Go's gob encoding, as far as the long connection's two frame records need it: one flat struct of
// ints, strings and bytes per stream. The decoder follows Go's decoder closely enough to read any
// sender's struct (fields matched by name, unknown fields skipped by their wire type).
import { ByteWriter } from "./bytes.ts";

export type GobFieldKind = "int32" | "int64" | "string" | "bytes";

type GobValue<K extends GobFieldKind> = K extends "string" ? string : K extends "bytes" ? Uint8Array : number;

export interface GobStruct<T> {
  readonly name: string;
  readonly fields: ReadonlyArray<readonly [keyof T & string, GobFieldKind]>;
}

export type GobRecord<F extends ReadonlyArray<readonly [string, GobFieldKind]>> = {
  -readonly [E in F[number] as E[0]]: GobValue<E[1]>;
};

export function gobStruct<const F extends ReadonlyArray<readonly [string, GobFieldKind]>>(
  name: string,
  fields: F,
): GobStruct<GobRecord<F>> {
  return { name, fields } as unknown as GobStruct<GobRecord<F>>;
}

// Predefined type ids of the gob wire format.
const typeBool = 1;
const typeInt = 2;
const typeUint = 3;
const typeFloat = 4;
const typeBytes = 5;
const typeString = 6;
const typeComplex = 7;
const typeInterface = 8;
// Go hands out the first id of a process's own types as 65; we encode as such a sender.
const ownTypeId = 65;
const firstUserTypeId = 64;

const wireIdOf: Record<GobFieldKind, number> = {
  int32: typeInt,
  int64: typeInt,
  string: typeString,
  bytes: typeBytes,
};

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder();

class GobWriter extends ByteWriter {
  uint(value: number | bigint): void {
    if (typeof value === "number" && value < 128) {
      this.byte(value);
      return;
    }
    let big = BigInt(value);
    if (big < 128n) {
      this.byte(Number(big));
      return;
    }
    const body: number[] = [];
    while (big > 0n) {
      body.unshift(Number(big & 0xffn));
      big >>= 8n;
    }
    this.byte(256 - body.length);
    for (const byte of body) this.byte(byte);
  }

  int(value: number): void {
    // Plain arithmetic: bit operators in JavaScript stop at 32 bits.
    const big = BigInt(value);
    this.uint(big >= 0n ? 2n * big : -2n * big - 1n);
  }

  counted(bytes: Uint8Array): void {
    this.uint(bytes.length);
    this.raw(bytes);
  }

  string(text: string): void {
    this.counted(utf8Encoder.encode(text));
  }
}

class GobFault extends Error {}

class GobReader {
  offset = 0;
  constructor(
    private readonly bytes: Uint8Array,
    readonly end = bytes.length,
  ) {}

  get remaining(): number {
    return this.end - this.offset;
  }

  byte(): number {
    if (this.offset >= this.end) throw new GobFault("unexpected end of data");
    return this.bytes[this.offset++] as number;
  }

  uint(): bigint {
    const first = this.byte();
    if (first < 0x80) return BigInt(first);
    const count = 256 - first;
    if (count > 8) throw new GobFault("encoded unsigned integer out of range");
    let value = 0n;
    for (let i = 0; i < count; i++) value = (value << 8n) | BigInt(this.byte());
    return value;
  }

  smallUint(): number {
    const value = this.uint();
    if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new GobFault("count out of range");
    return Number(value);
  }

  int(): bigint {
    const u = this.uint();
    return u & 1n ? -(u + 1n) / 2n : u / 2n;
  }

  counted(): Uint8Array {
    const count = this.smallUint();
    if (count > this.remaining) throw new GobFault("byte count exceeds the message");
    const slice = this.bytes.slice(this.offset, this.offset + count);
    this.offset += count;
    return slice;
  }

  string(): string {
    return utf8Decoder.decode(this.counted());
  }

  // Reads struct fields as (delta, value) pairs up to the end mark, calling read for each field number.
  struct(fieldCount: number, read: (field: number) => void): void {
    let field = -1;
    while (this.remaining > 0) {
      const delta = this.smallUint();
      if (delta === 0) return;
      field += delta;
      if (field >= fieldCount) throw new GobFault("field numbers out of bounds");
      read(field);
    }
    // Go accepts a value that ends without its end mark.
  }
}

function message(typeId: number, payload: Uint8Array): Uint8Array {
  const head = new GobWriter();
  head.int(typeId);
  const header = head.finish();
  const framed = new GobWriter();
  framed.uint(header.length + payload.length);
  framed.raw(header);
  framed.raw(payload);
  return framed.finish();
}

function definition<T>(type: GobStruct<T>): Uint8Array {
  const w = new GobWriter();
  w.uint(3); // wireType: StructT
  w.uint(1); // structType: CommonType
  w.uint(1);
  w.string(type.name);
  w.uint(1);
  w.int(ownTypeId);
  w.uint(0);
  w.uint(1); // structType: Field list
  w.uint(type.fields.length);
  for (const [name, kind] of type.fields) {
    w.uint(1);
    w.string(name);
    w.uint(1);
    w.int(wireIdOf[kind]);
    w.uint(0);
  }
  w.uint(0); // end of structType
  w.uint(0); // end of wireType
  return w.finish();
}

function isZero(value: unknown): boolean {
  if (typeof value === "number") return value === 0;
  if (typeof value === "string") return value === "";
  if (value instanceof Uint8Array) return value.length === 0;
  return value === undefined || value === null;
}

// A record type's definition never changes: built once per type.
const definitions = new WeakMap<object, Uint8Array>();

// One complete gob stream (type definition, then the value), as a fresh Go encoder writes it.
export function encodeGob<T>(type: GobStruct<T>, record: T): Uint8Array {
  const w = new GobWriter();
  let last = -1;
  type.fields.forEach(([name, kind], index) => {
    const value = (record as Record<string, unknown>)[name];
    if (isZero(value)) return;
    w.uint(index - last);
    last = index;
    if (kind === "string") w.string(value as string);
    else if (kind === "bytes") w.counted(value as Uint8Array);
    else w.int(value as number);
  });
  w.uint(0);
  let definitionMessage = definitions.get(type);
  if (!definitionMessage) {
    definitionMessage = message(-ownTypeId, definition(type));
    definitions.set(type, definitionMessage);
  }
  const valueMessage = message(ownTypeId, w.finish());
  const stream = new Uint8Array(definitionMessage.length + valueMessage.length);
  stream.set(definitionMessage);
  stream.set(valueMessage, definitionMessage.length);
  return stream;
}

type WireType =
  | { kind: "struct"; fields: Array<{ name: string; id: number }> }
  | { kind: "slice" | "array"; elem: number }
  | { kind: "map"; key: number; elem: number }
  | { kind: "opaque" };

function readCommonType(r: GobReader): void {
  r.struct(2, (field) => (field === 0 ? r.string() : r.int()));
}

function readWireType(r: GobReader): WireType {
  let result: WireType | undefined;
  r.struct(7, (field) => {
    switch (field) {
      case 0: // ArrayT
      case 1: {
        // SliceT
        let elem = 0;
        r.struct(field === 0 ? 3 : 2, (inner) => {
          if (inner === 0) readCommonType(r);
          else if (inner === 1) elem = Number(r.int());
          else r.int();
        });
        result = { kind: field === 0 ? "array" : "slice", elem };
        return;
      }
      case 2: {
        const fields: Array<{ name: string; id: number }> = [];
        r.struct(2, (inner) => {
          if (inner === 0) return readCommonType(r);
          const count = r.smallUint();
          for (let i = 0; i < count; i++) {
            const entry = { name: "", id: 0 };
            r.struct(2, (f) => {
              if (f === 0) entry.name = r.string();
              else entry.id = Number(r.int());
            });
            fields.push(entry);
          }
        });
        result = { kind: "struct", fields };
        return;
      }
      case 3: {
        let key = 0;
        let elem = 0;
        r.struct(3, (inner) => {
          if (inner === 0) readCommonType(r);
          else if (inner === 1) key = Number(r.int());
          else elem = Number(r.int());
        });
        result = { kind: "map", key, elem };
        return;
      }
      default:
        r.struct(1, () => readCommonType(r));
        result = { kind: "opaque" };
    }
  });
  if (!result) throw new GobFault("empty type definition");
  return result;
}

function skipValue(r: GobReader, id: number, types: Map<number, WireType>): void {
  switch (id) {
    case typeBool:
    case typeInt:
    case typeUint:
    case typeFloat:
      r.uint();
      return;
    case typeComplex:
      r.uint();
      r.uint();
      return;
    case typeBytes:
    case typeString:
      r.counted();
      return;
    case typeInterface:
      throw new GobFault("interface fields are not supported");
  }
  const type = types.get(id);
  if (!type) throw new GobFault(`unknown type id ${id}`);
  switch (type.kind) {
    case "slice":
    case "array": {
      const count = r.smallUint();
      for (let i = 0; i < count; i++) skipValue(r, type.elem, types);
      return;
    }
    case "map": {
      const count = r.smallUint();
      for (let i = 0; i < count; i++) {
        skipValue(r, type.key, types);
        skipValue(r, type.elem, types);
      }
      return;
    }
    case "struct":
      r.struct(type.fields.length, (field) => skipValue(r, (type.fields[field] as { id: number }).id, types));
      return;
    case "opaque":
      r.counted();
  }
}

function zeroOf(kind: GobFieldKind): number | string | Uint8Array {
  return kind === "string" ? "" : kind === "bytes" ? new Uint8Array() : 0;
}

export type GobResult<T> = { ok: true; value: T } | { ok: false; error: string };

// Decodes one gob stream into the record; fields the sender did not send stay zero.
export function decodeGob<T>(type: GobStruct<T>, stream: Uint8Array): GobResult<T> {
  try {
    return { ok: true, value: decodeOrThrow(type, stream) };
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}

function decodeOrThrow<T>(type: GobStruct<T>, stream: Uint8Array): T {
  const types = new Map<number, WireType>();
  const outer = new GobReader(stream);
  for (;;) {
    if (outer.remaining === 0) throw new GobFault("no value in stream");
    const length = outer.smallUint();
    if (length === 0) throw new GobFault("empty message");
    if (length > outer.remaining) throw new GobFault("message longer than the stream");
    const r = new GobReader(stream, outer.offset + length);
    r.offset = outer.offset;
    outer.offset += length;
    const id = Number(r.int());
    if (id < 0) {
      if (-id < firstUserTypeId || types.has(-id)) throw new GobFault("duplicate type received");
      types.set(-id, readWireType(r));
      if (r.remaining !== 0) throw new GobFault("extra data in buffer");
      continue;
    }
    const sender = types.get(id);
    if (!sender) throw new GobFault("unknown type id or corrupted data");
    if (sender.kind !== "struct") throw new GobFault("value is not a struct");
    return readRecord(type, sender.fields, r, types);
  }
}

function readRecord<T>(
  type: GobStruct<T>,
  senderFields: Array<{ name: string; id: number }>,
  r: GobReader,
  types: Map<number, WireType>,
): T {
  const ours = new Map(type.fields.map(([name, kind]) => [name as string, kind]));
  if (senderFields.length > 0 && !senderFields.some((field) => ours.has(field.name))) {
    throw new GobFault(`type mismatch: no fields matched compiling decoder for ${type.name}`);
  }
  const record: Record<string, unknown> = {};
  for (const [name, kind] of type.fields) record[name] = zeroOf(kind);
  r.struct(senderFields.length, (index) => {
    const field = senderFields[index] as { name: string; id: number };
    const kind = ours.get(field.name);
    if (kind === undefined) return skipValue(r, field.id, types);
    if (field.id !== wireIdOf[kind]) throw new GobFault(`wrong type for received field ${field.name}`);
    if (kind === "string") record[field.name] = r.string();
    else if (kind === "bytes") record[field.name] = r.counted();
    else record[field.name] = checkedInt(field.name, r.int(), kind);
  });
  return record as T;
}

function checkedInt(name: string, value: bigint, kind: "int32" | "int64"): number {
  const limit = kind === "int32" ? 2n ** 31n : BigInt(Number.MAX_SAFE_INTEGER) + 1n;
  const low = kind === "int32" ? -limit : -limit + 1n;
  if (value < low || value >= limit) throw new GobFault(`value for "${name}" out of range`);
  return Number(value);
}

// The MLS engine as the core sees it: 22 operations, each one bridge call to the native engine plus
// a decoder of its answer. Byte values travel as base64 texts, lists as arrays.
import { bytesToBase64 } from "../util/base64.ts";
import { ImError, type Result } from "../connection/errors.ts";
import { bridge, type BridgeHost } from "./bridge.ts";
import { decodeBase64, parseMembersFrame, unframeStaged, type GroupMember, type Staged } from "./frames.ts";

export type { GroupMember, Staged };

export interface Incoming {
  Kind: number; // 1 application message, 2 commit merged, 3 proposal stored
  GroupID: Uint8Array;
  Sender: Uint8Array;
  Plaintext: Uint8Array;
  Epoch: number;
}

type R<T> = Promise<Result<T>>;

export interface Engine {
  newEngine(path: string): R<undefined>;
  Close(): Promise<void>;
  CreateCredential(userID: string, deviceID: string): R<Uint8Array>;
  GenerateKeyPackages(n: number): R<Uint8Array[]>;
  /** Answers (welcome, commit). */
  CreateGroup(groupID: Uint8Array, keyPackages: Uint8Array[]): R<[Uint8Array, Uint8Array]>;
  /** With a group id, a Welcome into any other group is refused before the engine stores anything. */
  JoinFromWelcome(welcome: Uint8Array, groupID?: Uint8Array): R<Uint8Array>;
  /** Answers (commit, welcome): the opposite order from CreateGroup. */
  AddMembers(groupID: Uint8Array, keyPackages: Uint8Array[]): R<[Uint8Array, Uint8Array]>;
  RemoveMembers(groupID: Uint8Array, leafIndexes: number[]): R<Uint8Array>;
  Encrypt(groupID: Uint8Array, plaintext: Uint8Array): R<Uint8Array>;
  Process(message: Uint8Array): R<Incoming>;
  /**
   * Opens application messages of one group in order, each with its own answer; the engine saves once
   * for all of them before it answers.
   */
  ProcessBatch(groupID: Uint8Array, messages: Uint8Array[]): R<Result<Incoming>[]>;
  Epoch(groupID: Uint8Array): R<number>;
  HasGroup(groupID: Uint8Array): Promise<boolean>;
  Members(groupID: Uint8Array): R<GroupMember[]>;
  Export(groupID: Uint8Array, label: string, length: number): R<Uint8Array>;
  StageFound(groupID: Uint8Array, keyPackages: Uint8Array[]): R<Staged>;
  StageChange(groupID: Uint8Array, keyPackages: Uint8Array[], leafIndexes: number[]): R<Staged>;
  StageJoin(groupID: Uint8Array, groupInfo: Uint8Array): R<Staged>;
  MergeStaged(groupID: Uint8Array): R<number>;
  DiscardStaged(groupID: Uint8Array): R<undefined>;
  HasStaged(groupID: Uint8Array): R<boolean>;
  DeleteGroup(groupID: Uint8Array): R<undefined>;
  Fingerprint(groupID: Uint8Array): R<Uint8Array>;
}

const failure = (text: string): Result<never> => ({ ok: false, error: ImError.plain(text) });

/** Names the kind of a JSON value in the decoders' type messages. */
export function kindOf(value: unknown): string {
  if (value === null || value === undefined) return "null";
  if (Array.isArray(value)) return "array";
  if (typeof value === "boolean") return "bool";
  return typeof value;
}

function blob(data: unknown): Result<Uint8Array> {
  if (typeof data !== "string") return failure(`e2ee: bridge returned ${kindOf(data)}, want base64 string`);
  return decodeBase64(data);
}

function epochOf(what: "epoch" | "merge") {
  return (data: unknown): Result<number> =>
    typeof data === "number" && Number.isFinite(data)
      ? { ok: true, value: Math.max(0, Math.trunc(data)) }
      : failure(`e2ee: ${what} bridge returned ${kindOf(data)}, want number`);
}

function texts(data: unknown, what: string): Result<string[]> {
  if (!Array.isArray(data) || data.some((item) => typeof item !== "string"))
    return failure(`e2ee: ${what}: want a list of texts, got ${kindOf(data)}`);
  return { ok: true, value: data as string[] };
}

function keyPackages(data: unknown): Result<Uint8Array[]> {
  const list = texts(data, "key packages");
  if (!list.ok) return list;
  const out: Uint8Array[] = [];
  for (const text of list.value) {
    const decoded = decodeBase64(text);
    if (!decoded.ok) return failure(`e2ee: bad key package base64: ${decoded.error.text}`);
    out.push(decoded.value);
  }
  return { ok: true, value: out };
}

function record(data: unknown, keys: Record<string, "string" | "number">): Result<Record<string, unknown>> {
  if (typeof data !== "object" || data === null || Array.isArray(data))
    return failure(`e2ee: want a JSON object, got ${kindOf(data)}`);
  const fields = data as Record<string, unknown>;
  for (const [key, type] of Object.entries(keys)) {
    const value = fields[key];
    if (value !== undefined && value !== null && typeof value !== type)
      return failure(`e2ee: field ${key}: want ${type}, got ${kindOf(value)}`);
  }
  return { ok: true, value: fields };
}

// Decodes the named base64 fields in the order given (a missing field is empty).
function fieldBytes(fields: Record<string, unknown>, names: string[]): Result<Uint8Array[]> {
  const out: Uint8Array[] = [];
  for (const name of names) {
    const decoded = decodeBase64(typeof fields[name] === "string" ? (fields[name] as string) : "");
    if (!decoded.ok) return decoded;
    out.push(decoded.value);
  }
  return { ok: true, value: out };
}

function twoBlob(order: ["welcome", "commit"] | ["commit", "welcome"]) {
  return (data: unknown): Result<[Uint8Array, Uint8Array]> => {
    const fields = record(data, { welcome: "string", commit: "string" });
    if (!fields.ok) return fields;
    const bytes = fieldBytes(fields.value, order);
    return bytes.ok ? { ok: true, value: bytes.value as [Uint8Array, Uint8Array] } : bytes;
  };
}

function incoming(data: unknown): Result<Incoming> {
  const fields = record(data, {
    kind: "number",
    epoch: "number",
    groupID: "string",
    sender: "string",
    plaintext: "string",
  });
  if (!fields.ok) return fields;
  const bytes = fieldBytes(fields.value, ["groupID", "sender", "plaintext"]);
  if (!bytes.ok) return bytes;
  const [GroupID, Sender, Plaintext] = bytes.value as [Uint8Array, Uint8Array, Uint8Array];
  const number = (key: string) => Math.trunc(Number(fields.value[key] ?? 0));
  return {
    ok: true,
    value: { Kind: number("kind"), Epoch: Math.max(0, number("epoch")), GroupID, Sender, Plaintext },
  };
}

// One answer per message: its record, or {error} with the engine's text for that message alone.
function incomings(data: unknown): Result<Result<Incoming>[]> {
  if (!Array.isArray(data)) return failure(`e2ee: process batch bridge returned ${kindOf(data)}, want array`);
  return {
    ok: true,
    value: data.map((item: unknown) => {
      const error = (item as { error?: unknown } | null)?.error;
      return typeof error === "string" ? failure(error) : incoming(item);
    }),
  };
}

const then =
  <A, B>(first: (data: unknown) => Result<A>, next: (value: A) => Result<B>) =>
  (data: unknown): Result<B> => {
    const result = first(data);
    return result.ok ? next(result.value) : result;
  };

const nothing = (): Result<undefined> => ({ ok: true, value: undefined });
const b64 = bytesToBase64;
const b64s = (items: Uint8Array[]) => items.map(b64);

/**
 * What one batch call carries at most: the engine opens up to 1000 messages a call, and the native side
 * refuses a request longer than 16 MiB before reading it, so the messages' base64 stays well below that.
 */
export const BATCH_MESSAGES = 1000;
export const BATCH_TEXT = 12 * 1024 * 1024;
export const UNANSWERED_TEXT = "e2ee: the engine left a payload unanswered";

/** Cuts base64 messages into runs within both bounds, in order; a message past the text bound goes alone. */
export function batchRuns(messages: string[]): string[][] {
  const runs: string[][] = [[]];
  let text = 0;
  for (const message of messages) {
    const run = runs[runs.length - 1] as string[];
    if (run.length > 0 && (run.length === BATCH_MESSAGES || text + message.length > BATCH_TEXT)) {
      runs.push([message]);
      text = message.length;
    } else {
      run.push(message);
      text += message.length;
    }
  }
  return runs;
}

/** The engine behind the page's `zqMls…` functions. */
export function wasmEngine(host: BridgeHost): Engine {
  const call =
    <T>(name: string, decode: (data: unknown) => Result<T>) =>
    async (...args: unknown[]): Promise<Result<T>> => {
      const answer = await bridge(host, name, args);
      return answer.ok ? decode(answer.value) : answer;
    };
  // Calls that can move a group to another epoch (or replace or drop it) are counted as they end. A
  // group's epoch and fingerprint read while none ended hold until the next one ends: loading a large
  // group for them is not free, and every seal and key-group step asks for them.
  let moved = 0;
  const reads = new Map<string, unknown>();
  const kept =
    <T>(name: string, decode: (data: unknown) => Result<T>) =>
    async (groupID: string): Promise<Result<T>> => {
      const key = `${name} ${groupID}`;
      if (reads.has(key)) return { ok: true, value: reads.get(key) as T };
      const before = moved;
      const answer = await call(name, decode)(groupID);
      // A move that ended meanwhile may have come before the read.
      if (answer.ok && before === moved) reads.set(key, answer.value);
      return answer;
    };
  const epoch = kept("zqMlsGroupEpoch", epochOf("epoch"));
  const fingerprint = kept("zqMlsFingerprint", blob);
  const moving =
    <A extends unknown[], T>(work: (...args: A) => Promise<T>) =>
    async (...args: A): Promise<T> => {
      try {
        return await work(...args);
      } finally {
        moved++;
        reads.clear();
      }
    };
  return {
    newEngine: moving((path) => call("zqMlsNew", nothing)(path)),
    Close: moving(async () => {
      await call("zqMlsFree", nothing)();
    }),
    CreateCredential: (userID, deviceID) => call("zqMlsCreateCredential", blob)(userID, deviceID),
    GenerateKeyPackages: (n) => call("zqMlsGenerateKeyPackages", keyPackages)(n),
    CreateGroup: moving((groupID, kps) =>
      call("zqMlsGroupCreate", twoBlob(["welcome", "commit"]))(b64(groupID), b64s(kps)),
    ),
    JoinFromWelcome: moving((welcome, groupID) =>
      call("zqMlsGroupFromWelcome", blob)(b64(welcome), groupID ? b64(groupID) : undefined),
    ),
    AddMembers: moving((groupID, kps) =>
      call("zqMlsGroupAdd", twoBlob(["commit", "welcome"]))(b64(groupID), b64s(kps)),
    ),
    RemoveMembers: moving((groupID, leaves) => call("zqMlsGroupRemove", blob)(b64(groupID), leaves)),
    Encrypt: (groupID, plaintext) => call("zqMlsEncrypt", blob)(b64(groupID), b64(plaintext)),
    Process: moving((message) => call("zqMlsProcess", incoming)(b64(message))),
    // Several runs answer one item per message in order; a run that fails as a whole fails its own
    // messages only, since the runs before it were opened and saved.
    ProcessBatch: async (groupID, messages) => {
      const runs = batchRuns(b64s(messages));
      const answers: Result<Incoming>[] = [];
      for (const run of runs) {
        const answer = await call("zqMlsProcessBatch", incomings)(b64(groupID), run);
        if (runs.length === 1) return answer;
        for (let at = 0; at < run.length; at++)
          answers.push(answer.ok ? (answer.value[at] ?? failure(UNANSWERED_TEXT)) : answer);
      }
      return { ok: true, value: answers };
    },
    Epoch: (groupID) => epoch(b64(groupID)),
    HasGroup: async (groupID) => (await epoch(b64(groupID))).ok,
    Members: (groupID) => call("zqMlsGroupMembers", then(blob, parseMembersFrame))(b64(groupID)),
    Export: (groupID, label, length) =>
      call("zqMlsExport", blob)(b64(groupID), b64(new TextEncoder().encode(label)), length),
    StageFound: moving((groupID, kps) =>
      call("zqMlsStageFound", then(blob, unframeStaged))(b64(groupID), b64s(kps)),
    ),
    StageChange: moving((groupID, kps, leaves) =>
      call("zqMlsStageChange", then(blob, unframeStaged))(b64(groupID), b64s(kps), leaves),
    ),
    StageJoin: moving((groupID, groupInfo) =>
      call("zqMlsStageJoin", then(blob, unframeStaged))(b64(groupID), b64(groupInfo)),
    ),
    MergeStaged: moving((groupID) => call("zqMlsMergeStaged", epochOf("merge"))(b64(groupID))),
    DiscardStaged: moving((groupID) => call("zqMlsDiscardStaged", nothing)(b64(groupID))),
    HasStaged: (groupID) =>
      call("zqMlsHasStaged", (data): Result<boolean> =>
        typeof data === "boolean"
          ? { ok: true, value: data }
          : failure(`e2ee: staged bridge returned ${kindOf(data)}, want bool`),
      )(b64(groupID)),
    DeleteGroup: moving((groupID) => call("zqMlsDeleteGroup", nothing)(b64(groupID))),
    Fingerprint: (groupID) => fingerprint(b64(groupID)),
  };
}

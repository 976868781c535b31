// The encrypted-message envelope: the JSON object that replaces a message's content. Version 2 is
// written here (sealed under a conversation's key group); version 1 of older peers is only read.
import { ImError, type Result } from "../connection/errors.ts";
import { bytesToBase64 } from "../util/base64.ts";
import { jsonMembers } from "../util/jsonMembers.ts";
import { UNANSWERED_TEXT, type Engine } from "./engine.ts";
import { credentialIdentity, decodeBase64, splitIdentity } from "./frames.ts";

/** Shown by clients without encryption that read the content as text (115 bytes of UTF-8). */
export const LEGACY_HINT =
  "对方使用了加密版本，请升级后查看 (Sender used an encrypted version — update Zelquin to read this)";

export const NO_COPY_TEXT = "e2ee: this device holds no copy of that group";
export const OTHER_GROUP_TEXT = "e2ee: a payload belonged to another group than its envelope names";
/** The engine's refusal of a message whose header names another group than the one it is opened in. */
const OTHER_GROUP_REFUSAL = "message is for another group";

export interface Envelope {
  ZqE2EE: number;
  Version: number;
  Welcome: Uint8Array;
  Commit: Uint8Array;
  Payload: Uint8Array;
  FounderUID: string;
  FounderDID: string;
  Redeliver: string;
  Request: boolean;
  Missing: string[];
  RedeliverType: number;
  LegacyHint: string;
  G: number;
  E: number;
  FP: Uint8Array;
}

type Kind = "int32" | "int64" | "uint64" | "bytes" | "text" | "bool" | "texts";

// Wire key, record field and JSON kind, in the order the envelope is written.
const FIELDS: ReadonlyArray<readonly [string, keyof Envelope, Kind]> = [
  ["zqE2EE", "ZqE2EE", "int64"],
  ["v", "Version", "int64"],
  ["welcome", "Welcome", "bytes"],
  ["commit", "Commit", "bytes"],
  ["payload", "Payload", "bytes"],
  ["fUID", "FounderUID", "text"],
  ["fDID", "FounderDID", "text"],
  ["rd", "Redeliver", "text"],
  ["req", "Request", "bool"],
  ["missing", "Missing", "texts"],
  ["ct", "RedeliverType", "int32"],
  ["content", "LegacyHint", "text"],
  ["g", "G", "int64"],
  ["e", "E", "uint64"],
  ["fp", "FP", "bytes"],
];
const NEVER_OMITTED = new Set(["zqE2EE", "v"]);

export function emptyEnvelope(): Envelope {
  return {
    ZqE2EE: 0,
    Version: 0,
    Welcome: new Uint8Array(),
    Commit: new Uint8Array(),
    Payload: new Uint8Array(),
    FounderUID: "",
    FounderDID: "",
    Redeliver: "",
    Request: false,
    Missing: [],
    RedeliverType: 0,
    LegacyHint: "",
    G: 0,
    E: 0,
    FP: new Uint8Array(),
  };
}

const isZero = (value: unknown) =>
  value === 0 ||
  value === "" ||
  value === false ||
  ((value instanceof Uint8Array || Array.isArray(value)) && value.length === 0);

/** Writes the envelope compactly in key order, zero values left out. */
export function encodeEnvelope(envelope: Envelope): Uint8Array {
  const out: Record<string, unknown> = {};
  for (const [key, field] of FIELDS) {
    const value = envelope[field];
    if (!NEVER_OMITTED.has(key) && isZero(value)) continue;
    out[key] = value instanceof Uint8Array ? bytesToBase64(value) : value;
  }
  return new TextEncoder().encode(JSON.stringify(out));
}

export interface OrderedSeal {
  generation: number;
  step: number;
  fingerprint: Uint8Array;
  payload: Uint8Array;
}

export function encodeOrdered(seal: OrderedSeal): Uint8Array {
  return encodeOrderedRedelivery(seal, "", 0);
}

/** The ordered form; with a client message id, the redelivery form that carries `rd` and `ct`. */
export function encodeOrderedRedelivery(
  seal: OrderedSeal,
  clientMsgID: string,
  contentType: number,
): Uint8Array {
  return encodeEnvelope({
    ...emptyEnvelope(),
    ZqE2EE: 1,
    Version: 2,
    Payload: seal.payload,
    Redeliver: clientMsgID,
    RedeliverType: clientMsgID === "" ? 0 : contentType,
    LegacyHint: LEGACY_HINT,
    G: seal.generation,
    E: seal.step,
    FP: seal.fingerprint,
  });
}

const RANGES: Record<"int32" | "int64" | "uint64", readonly [bigint, bigint]> = {
  int32: [-(2n ** 31n), 2n ** 31n - 1n],
  int64: [-(2n ** 63n), 2n ** 63n - 1n],
  uint64: [0n, 2n ** 64n - 1n],
};

// An integer field takes a plain integer (no fraction, no exponent) within its type's range, judged
// on the digits as written: the parsed number may already have lost some.
function readField(kind: Kind, value: unknown, raw: string): { ok: true; value: unknown } | { ok: false } {
  switch (kind) {
    case "int32":
    case "int64":
    case "uint64": {
      if (typeof value !== "number" || !/^-?(0|[1-9][0-9]*)$/.test(raw)) return { ok: false };
      const [low, high] = RANGES[kind];
      const exact = BigInt(raw);
      return exact >= low && exact <= high ? { ok: true, value } : { ok: false };
    }
    case "text":
      return typeof value === "string" ? { ok: true, value } : { ok: false };
    case "bool":
      return typeof value === "boolean" ? { ok: true, value } : { ok: false };
    case "texts":
      return Array.isArray(value) && value.every((item) => typeof item === "string")
        ? { ok: true, value: [...(value as string[])] }
        : { ok: false };
    case "bytes": {
      if (typeof value !== "string") return { ok: false };
      const decoded = decodeBase64(value);
      return decoded.ok ? { ok: true, value: decoded.value } : { ok: false };
    }
  }
}

/** The envelope inside a content, or undefined for a plain content (never an error). */
export function decodeEnvelope(content: Uint8Array): Envelope | undefined {
  if (content.length === 0 || content[0] !== 0x7b) return undefined;
  let members: Map<string, string> | undefined;
  try {
    members = jsonMembers(new TextDecoder("utf-8", { fatal: true }).decode(content));
  } catch {
    return undefined;
  }
  if (!members) return undefined;
  const envelope = emptyEnvelope() as unknown as Record<string, unknown>;
  for (const [key, field, kind] of FIELDS) {
    const raw = members.get(key);
    // A JSON null leaves the zero value, as a missing key does.
    if (raw === undefined || raw === "null") continue;
    const read = readField(kind, JSON.parse(raw), raw);
    if (!read.ok) return undefined;
    envelope[field] = read.value;
  }
  const decoded = envelope as unknown as Envelope;
  return decoded.ZqE2EE === 1 ? decoded : undefined;
}

/** The key group's MLS group id: conversation id, "#", generation in decimal. */
export const groupIDFor = (conversationID: string, generation: number): Uint8Array =>
  new TextEncoder().encode(`${conversationID}#${generation}`);

const failure = (text: string): Result<never> => ({ ok: false, error: ImError.plain(text) });

export type OpenedPayload = Result<{ plaintext: Uint8Array; sender: Uint8Array }>;

/** Opens a version-2 payload with the conversation's key group named by the envelope. */
export async function openKeyGroupPayload(
  engine: Engine,
  conversationID: string,
  envelope: Envelope,
): Promise<OpenedPayload> {
  return (await openKeyGroupPayloads(engine, conversationID, [envelope]))[0] as OpenedPayload;
}

/**
 * Opens version-2 payloads in their order, one engine call per generation: the engine saves once for
 * all of them. A payload of another group than its envelope names is refused before it is processed.
 */
export async function openKeyGroupPayloads(
  engine: Engine,
  conversationID: string,
  envelopes: Envelope[],
): Promise<OpenedPayload[]> {
  const opened: OpenedPayload[] = envelopes.map(() => failure(NO_COPY_TEXT));
  const byGeneration = new Map<number, number[]>();
  envelopes.forEach((envelope, at) => {
    if (envelope.Payload.length === 0) return;
    byGeneration.set(envelope.G, [...(byGeneration.get(envelope.G) ?? []), at]);
  });
  for (const [g, indexes] of byGeneration) {
    const groupID = groupIDFor(conversationID, g);
    if (!(await engine.HasGroup(groupID))) continue;
    const batch = await engine.ProcessBatch(
      groupID,
      indexes.map((at) => (envelopes[at] as Envelope).Payload),
    );
    indexes.forEach((at, i) => {
      const item = batch.ok ? (batch.value[i] ?? failure(UNANSWERED_TEXT)) : batch;
      if (!item.ok && item.error.text.endsWith(OTHER_GROUP_REFUSAL))
        opened[at] = failure(`${OTHER_GROUP_TEXT}: ${item.error.text}`);
      else
        opened[at] = item.ok
          ? { ok: true, value: { plaintext: item.value.Plaintext, sender: item.value.Sender } }
          : item;
    });
  }
  return opened;
}

/** The user id inside an MLS sender credential; undefined when it does not read as a basic one. */
export function senderUserID(sender: Uint8Array): string | undefined {
  const identity = credentialIdentity(sender);
  return identity === undefined ? undefined : splitIdentity(identity).userID;
}

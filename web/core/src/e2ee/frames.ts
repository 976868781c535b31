// Readers of the engine's compound results: the framed byte-string list (a u32 LE count, then per
// item a u32 LE length and the bytes), the staged change (exactly three items) and the member list
// (triples of leaf index, identity "user:device" and signature key).
import { ImError, type Result } from "../connection/errors.ts";
import { strictBase64ToBytes } from "../util/base64.ts";

const failure = (text: string): Result<never> => ({ ok: false, error: ImError.plain(text) });

/** Strict standard base64 with "=" padding; the empty text is the empty byte string. */
export function decodeBase64(text: string): Result<Uint8Array> {
  const bytes = strictBase64ToBytes(text);
  if (!bytes) return failure(`illegal base64 data in ${JSON.stringify(text.slice(0, 16))}`);
  return { ok: true, value: bytes };
}

const u32 = (bytes: Uint8Array, at: number) =>
  ((bytes[at] as number) | ((bytes[at + 1] as number) << 8) | ((bytes[at + 2] as number) << 16)) +
  (bytes[at + 3] as number) * 0x1000000;

export function unframeList(bytes: Uint8Array): Result<Uint8Array[]> {
  const truncated = () => failure("e2ee: framed list truncated");
  if (bytes.length < 4) return truncated();
  const count = u32(bytes, 0);
  const items: Uint8Array[] = [];
  let at = 4;
  for (let i = 0; i < count; i++) {
    if (bytes.length - at < 4) return truncated();
    const length = u32(bytes, at);
    at += 4;
    if (length > bytes.length - at) return truncated();
    items.push(bytes.slice(at, at + length));
    at += length;
  }
  if (at !== bytes.length) return failure("e2ee: framed list has trailing bytes");
  return { ok: true, value: items };
}

/** The inverse of `unframeList`. */
export function frameList(items: readonly Uint8Array[]): Uint8Array {
  const out = new Uint8Array(4 + items.reduce((sum, item) => sum + 4 + item.length, 0));
  const view = new DataView(out.buffer);
  view.setUint32(0, items.length, true);
  let at = 4;
  for (const item of items) {
    view.setUint32(at, item.length, true);
    out.set(item, at + 4);
    at += 4 + item.length;
  }
  return out;
}

export interface Staged {
  Commit: Uint8Array;
  Welcome: Uint8Array; // empty: nobody is added
  GroupInfo: Uint8Array;
}

export function unframeStaged(bytes: Uint8Array): Result<Staged> {
  const list = unframeList(bytes);
  if (!list.ok || list.value.length !== 3) return failure("e2ee: malformed staged change");
  const [Commit, Welcome, GroupInfo] = list.value as [Uint8Array, Uint8Array, Uint8Array];
  return { ok: true, value: { Commit, Welcome, GroupInfo } };
}

export interface GroupMember {
  LeafIndex: number;
  UserID: string;
  DeviceID: string;
  SignatureKey: Uint8Array;
}

/** Splits an identity at its last ":" (user ids may hold colons, device ids never do). */
export function splitIdentity(identity: string): { userID: string; deviceID: string } {
  const colon = identity.lastIndexOf(":");
  return colon < 0
    ? { userID: identity, deviceID: "" }
    : { userID: identity.slice(0, colon), deviceID: identity.slice(colon + 1) };
}

/** The identity inside an MLS basic credential (u16 type 1, then a variable-length opaque). */
export function credentialIdentity(credential: Uint8Array): string | undefined {
  if (credential.length < 3 || credential[0] !== 0 || credential[1] !== 1) return undefined;
  const first = credential[2] as number;
  const width = 1 << (first >> 6);
  if (width > 4 || credential.length < 2 + width) return undefined;
  let length = first & 0x3f;
  for (let i = 1; i < width; i++) length = length * 256 + (credential[2 + i] as number);
  const start = 2 + width;
  if (credential.length !== start + length) return undefined;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(credential.subarray(start));
  } catch {
    return undefined;
  }
}

export function parseMembersFrame(bytes: Uint8Array): Result<GroupMember[]> {
  const list = unframeList(bytes);
  if (!list.ok || list.value.length % 3 !== 0) return failure("e2ee: malformed members frame");
  const members: GroupMember[] = [];
  const items = list.value;
  for (let i = 0; i < items.length; i += 3) {
    const index = items[i] as Uint8Array;
    if (index.length !== 4) return failure("e2ee: malformed member index");
    const { userID, deviceID } = splitIdentity(new TextDecoder().decode(items[i + 1]));
    members.push({
      LeafIndex: u32(index, 0),
      UserID: userID,
      DeviceID: deviceID,
      SignatureKey: items[i + 2] as Uint8Array,
    });
  }
  return { ok: true, value: members };
}

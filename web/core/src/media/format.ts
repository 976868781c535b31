// The sealed media format: a file cut into segments, each sealed with AES-256-GCM under a per-file key.
// Sealed file = sealed segments back to back; sealed segment = ciphertext || 16-byte tag.

export const MEDIA_SEGMENT_SIZE = 1_048_576;
export const MEDIA_TAG_SIZE = 16;
export const MEDIA_KEY_SIZE = 32;
export const MEDIA_NONCE_PREFIX_SIZE = 8;

// Metadata that opens one sealed file; byte strings are standard base64. Keys are written in this order.
export interface MediaEnc {
  key: string;
  noncePrefix: string;
  segSize: number;
  sha256: string;
  size: number;
}

// Nonce of segment `index`: the 8-byte prefix followed by the index as u32 little-endian.
export function segmentNonce(prefix: Uint8Array, index: number): Uint8Array<ArrayBuffer> {
  const nonce = new Uint8Array(12);
  nonce.set(prefix, 0);
  new DataView(nonce.buffer).setUint32(8, index >>> 0, true);
  return nonce;
}

export function sealedLength(size: number, segSize = MEDIA_SEGMENT_SIZE): number {
  return size + MEDIA_TAG_SIZE * Math.ceil(size / segSize);
}

// The acceptance test for a MediaEnc found in a message: anything that fails it counts as absent.
export function readMediaEnc(value: unknown): MediaEnc | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  const { key, noncePrefix, sha256 } = record;
  if (typeof key !== "string" || typeof noncePrefix !== "string" || typeof sha256 !== "string")
    return undefined;
  const segSize = Number(record.segSize);
  if (!(segSize > 0)) return undefined;
  const size = Number(record.size);
  return { key, noncePrefix, segSize, sha256, size: Number.isFinite(size) ? size : 0 };
}

export async function importSegmentKey(
  key: Uint8Array<ArrayBuffer>,
  usage: "encrypt" | "decrypt",
): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", key, "AES-GCM", false, [usage]);
}

export async function sealSegment(
  key: CryptoKey,
  prefix: Uint8Array,
  index: number,
  plain: Uint8Array<ArrayBuffer>,
): Promise<Uint8Array<ArrayBuffer>> {
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv: segmentNonce(prefix, index) },
    key,
    plain,
  );
  return new Uint8Array(sealed);
}

// Web cryptography takes only bytes over a plain ArrayBuffer; copy the rare view over anything else.
export function plainBuffer(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return bytes.buffer instanceof ArrayBuffer ? (bytes as Uint8Array<ArrayBuffer>) : new Uint8Array(bytes);
}

export function randomBytes(length: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(length));
}

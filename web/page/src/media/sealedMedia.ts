// Whole-buffer sealing and opening of media files in the page (album items, media display).
import {
  MEDIA_KEY_SIZE,
  MEDIA_NONCE_PREFIX_SIZE,
  MEDIA_SEGMENT_SIZE,
  MEDIA_TAG_SIZE,
  base64ToBytes,
  bytesToBase64,
  importSegmentKey,
  plainBuffer,
  randomBytes,
  sealSegment,
  sealedLength,
  segmentNonce,
  type MediaEnc,
} from "@zelquin/core/media";

export interface SealedMedia {
  sealed: Uint8Array;
  enc: MediaEnc;
}

export async function sealMedia(plain: Uint8Array): Promise<SealedMedia> {
  const keyBytes = randomBytes(MEDIA_KEY_SIZE);
  const prefix = randomBytes(MEDIA_NONCE_PREFIX_SIZE);
  const key = await importSegmentKey(keyBytes, "encrypt");
  const sealed = new Uint8Array(sealedLength(plain.length));
  let written = 0;
  for (let index = 0, start = 0; start < plain.length; index++, start += MEDIA_SEGMENT_SIZE) {
    const segment = plain.slice(start, start + MEDIA_SEGMENT_SIZE);
    const piece = await sealSegment(key, prefix, index, segment);
    sealed.set(piece, written);
    written += piece.length;
  }
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", sealed));
  return {
    sealed,
    enc: {
      key: bytesToBase64(keyBytes),
      noncePrefix: bytesToBase64(prefix),
      segSize: MEDIA_SEGMENT_SIZE,
      sha256: bytesToBase64(digest),
      size: plain.length,
    },
  };
}

export class MediaOpenError extends Error {}

function equalInConstantTime(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let difference = 0;
  for (let i = 0; i < a.length; i++) difference |= (a[i] ?? 0) ^ (b[i] ?? 0);
  return difference === 0;
}

// Opens a sealed file. Nothing is decrypted before the whole file's digest matches, and a partly opened
// file is never returned. The metadata is trusted for nothing: a declared size that could not fit the
// sealed bytes is refused before any allocation.
export async function openMedia(sealedBytes: Uint8Array, enc: MediaEnc): Promise<Uint8Array> {
  const sealed = plainBuffer(sealedBytes);
  const keyBytes = base64ToBytes(enc.key);
  const prefix = base64ToBytes(enc.noncePrefix);
  const expected = base64ToBytes(enc.sha256);
  const { segSize } = enc;
  const size = Number.isFinite(enc.size) ? enc.size : 0;
  if (
    keyBytes?.length !== MEDIA_KEY_SIZE ||
    prefix?.length !== MEDIA_NONCE_PREFIX_SIZE ||
    expected === null ||
    !Number.isSafeInteger(segSize) ||
    segSize <= 0 ||
    size > sealed.length
  ) {
    throw new MediaOpenError("malformed media enc metadata");
  }
  const actual = new Uint8Array(await crypto.subtle.digest("SHA-256", sealed));
  if (!equalInConstantTime(actual, expected)) throw new MediaOpenError("media ciphertext hash mismatch");

  const key = await importSegmentKey(keyBytes, "decrypt");
  const output = new Uint8Array(size > 0 ? size : sealed.length);
  let written = 0;
  const pieceSize = segSize + MEDIA_TAG_SIZE;
  for (let index = 0, start = 0; start < sealed.length; index++, start += pieceSize) {
    const piece = sealed.subarray(start, start + pieceSize);
    const plain = new Uint8Array(
      await crypto.subtle.decrypt({ name: "AES-GCM", iv: segmentNonce(prefix, index) }, key, piece),
    );
    if (written + plain.length > output.length) {
      throw new MediaOpenError("media plaintext longer than declared");
    }
    output.set(plain, written);
    written += plain.length;
  }
  return output.slice(0, written);
}

// Streaming sealer: holds at most one plaintext segment and its sealed copy at a time, handing each sealed
// segment to the sink as soon as it is made.
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToBase64 } from "../util/base64.ts";
import {
  MEDIA_KEY_SIZE,
  MEDIA_NONCE_PREFIX_SIZE,
  MEDIA_SEGMENT_SIZE,
  importSegmentKey,
  randomBytes,
  sealSegment,
  type MediaEnc,
} from "./format.ts";

// Fills `buffer` from the start; answers how many bytes it put there, 0 at the end of the input.
export type MediaReader = (buffer: Uint8Array) => Promise<number>;
export type MediaSink = (sealedSegment: Uint8Array) => Promise<void>;

export async function EncryptMediaStream(read: MediaReader, sink: MediaSink): Promise<MediaEnc> {
  const keyBytes = randomBytes(MEDIA_KEY_SIZE);
  const prefix = randomBytes(MEDIA_NONCE_PREFIX_SIZE);
  const key = await importSegmentKey(keyBytes, "encrypt");
  const digest = sha256.create();
  const buffer = new Uint8Array(MEDIA_SEGMENT_SIZE);
  let index = 0;
  let count = 0;
  for (;;) {
    const filled = await fill(read, buffer);
    if (filled === 0) break;
    count += filled;
    const sealed = await sealSegment(key, prefix, index, buffer.slice(0, filled));
    digest.update(sealed);
    await sink(sealed);
    if (filled < buffer.length) break;
    index += 1;
  }
  return {
    key: bytesToBase64(keyBytes),
    noncePrefix: bytesToBase64(prefix),
    segSize: MEDIA_SEGMENT_SIZE,
    sha256: bytesToBase64(digest.digest()),
    size: count,
  };
}

// Reads until the buffer is full or the input ends.
async function fill(read: MediaReader, buffer: Uint8Array): Promise<number> {
  let filled = 0;
  while (filled < buffer.length) {
    const got = await read(buffer.subarray(filled));
    if (got === 0) break;
    filled += got;
  }
  return filled;
}

// A reader over an in-memory or streamed byte source (a Blob's stream, a file stream).
export function readerFromStream(stream: ReadableStream<Uint8Array>): MediaReader {
  const reader = stream.getReader();
  let pending: Uint8Array | undefined;
  return async (buffer) => {
    if (!pending || pending.length === 0) {
      const next = await reader.read();
      if (next.done) return 0;
      pending = next.value;
    }
    const take = Math.min(buffer.length, pending.length);
    buffer.set(pending.subarray(0, take));
    pending = pending.subarray(take);
    return take;
  };
}

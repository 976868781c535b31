// @vitest-environment node
import { createDecipheriv, createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import {
  EncryptMediaStream,
  MEDIA_SEGMENT_SIZE,
  base64ToBytes,
  readMediaEnc,
  readerFromStream,
  segmentNonce,
  type MediaEnc,
} from "@zelquin/core/media";
import { openMedia, sealMedia } from "./sealedMedia";

const SEG = MEDIA_SEGMENT_SIZE;

// Deep equality over megabytes is slow in the matcher; compare as buffers.
function expectSameBytes(actual: Uint8Array, expected: Uint8Array): void {
  expect(actual.length).toBe(expected.length);
  expect(Buffer.compare(Buffer.from(actual), Buffer.from(expected))).toBe(0);
}

function pattern(length: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 31 + 7) & 0xff;
  return bytes;
}

async function streamSeal(plain: Uint8Array): Promise<{ sealed: Uint8Array<ArrayBuffer>; enc: MediaEnc }> {
  // Deliver the input in odd-sized chunks so segment cutting does not depend on the reader's chunking.
  const chunks: Uint8Array[] = [];
  for (let i = 0; i < plain.length; i += 300_001) chunks.push(plain.slice(i, i + 300_001));
  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      const next = chunks.shift();
      if (next) controller.enqueue(next);
      else controller.close();
    },
  });
  const pieces: Uint8Array[] = [];
  const enc = await EncryptMediaStream(readerFromStream(stream), async (piece) => {
    pieces.push(piece);
  });
  const sealed = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const piece of pieces) {
    sealed.set(piece, at);
    at += piece.length;
  }
  return { sealed, enc };
}

describe("sealed media", () => {
  it.each([
    [0, 0],
    [1, 17],
    [SEG, SEG + 16],
    [SEG + 1, SEG + 16 + 17],
  ])(
    "a file of %i bytes seals to %i bytes and opens back, whichever side sealed it",
    async (size, sealedSize) => {
      const plain = pattern(size);
      const byPage = await sealMedia(plain);
      const byCore = await streamSeal(plain);
      for (const { sealed, enc } of [byPage, byCore]) {
        expect(sealed.length).toBe(sealedSize);
        expect(enc.size).toBe(size);
        expect(enc.segSize).toBe(SEG);
        expect(Object.keys(enc)).toEqual(["key", "noncePrefix", "segSize", "sha256", "size"]);
        expect(enc.sha256).toBe(createHash("sha256").update(sealed).digest("base64"));
        expectSameBytes(await openMedia(new Uint8Array(sealed), enc), plain);
      }
      expect(byPage.enc.key).not.toBe(byCore.enc.key);
    },
  );

  it("puts the segment index little-endian after the prefix, readable by an independent AES-GCM", async () => {
    const prefix = Uint8Array.from([1, 2, 3, 4, 5, 6, 7, 8]);
    expect([...segmentNonce(prefix, 1).subarray(8)]).toEqual([1, 0, 0, 0]);
    expect([...segmentNonce(prefix, 256).subarray(8)]).toEqual([0, 1, 0, 0]);

    const plain = pattern(SEG + 5);
    const { sealed, enc } = await sealMedia(plain);
    const second = sealed.subarray(SEG + 16);
    const decipher = createDecipheriv(
      "aes-256-gcm",
      base64ToBytes(enc.key)!,
      segmentNonce(base64ToBytes(enc.noncePrefix)!, 1),
    );
    decipher.setAuthTag(second.subarray(second.length - 16));
    const opened = Buffer.concat([decipher.update(second.subarray(0, second.length - 16)), decipher.final()]);
    expectSameBytes(opened, plain.subarray(SEG));
  });

  it("refuses tampering anywhere in the file and bad metadata", async () => {
    const plain = pattern(SEG + 100);
    const { sealed, enc } = await sealMedia(plain);
    for (const at of [0, SEG - 1, SEG + 16, sealed.length - 1]) {
      const flipped = new Uint8Array(sealed);
      flipped[at]! ^= 1;
      await expect(openMedia(flipped, enc)).rejects.toThrow("media ciphertext hash mismatch");
    }
    const cases: Array<[Partial<MediaEnc>, string]> = [
      [{ key: enc.key.slice(4) }, "malformed media enc metadata"],
      [{ noncePrefix: "AAAA" }, "malformed media enc metadata"],
      [{ segSize: 0 }, "malformed media enc metadata"],
      [{ segSize: 1.5 }, "malformed media enc metadata"],
      [{ size: 1e15 }, "malformed media enc metadata"],
      [{ size: plain.length - 1 }, "media plaintext longer than declared"],
      [{ sha256: enc.key }, "media ciphertext hash mismatch"],
    ];
    for (const [change, message] of cases) {
      await expect(openMedia(sealed, { ...enc, ...change })).rejects.toThrow(message);
    }
    // A wrong key passes the digest but fails the first tag.
    const otherKey = (await sealMedia(pattern(1))).enc.key;
    await expect(openMedia(sealed, { ...enc, key: otherKey })).rejects.toThrow();
    // size 0 means "as long as the sealed input".
    expectSameBytes(await openMedia(sealed, { ...enc, size: 0 }), plain);
  });

  it("accepts a MediaEnc found in a message only in its valid forms", () => {
    const base = { key: "k", noncePrefix: "n", sha256: "s" };
    expect(readMediaEnc({ ...base, segSize: "1048576", size: 3 })).toEqual({
      ...base,
      segSize: SEG,
      size: 3,
    });
    expect(readMediaEnc({ ...base, segSize: 1, size: "x" })?.size).toBe(0);
    for (const bad of [
      { ...base, segSize: 0 },
      { ...base, segSize: -1 },
      { ...base, key: 1, segSize: 1 },
      null,
      [],
      "x",
    ]) {
      expect(readMediaEnc(bad)).toBeUndefined();
    }
  });
});

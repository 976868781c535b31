// How far a compression bomb inflates before the long connection's bound stops it (the memory this
// costs a whole core is measured by `npm run bench:bomb -w @zelquin/core`).
import { afterEach, expect, it, vi } from "vitest";
import { gunzip, INFLATE_LIMIT_EXCEEDED } from "../src/connection/frames.ts";
import { defaultTiming } from "../src/connection/longConn.ts";
import { gzipBomb } from "./helpers/wire.ts";

afterEach(() => vi.unstubAllGlobals());

it("a frame inflating to 1,000 MiB is stopped within about twice the 5 MiB bound", async () => {
  // The platform's decompression, counting what it hands out.
  let inflated = 0;
  const Platform = DecompressionStream;
  class Counting {
    readonly writable: WritableStream<Uint8Array>;
    readonly readable: ReadableStream<Uint8Array>;
    constructor(format: CompressionFormat) {
      const inner = new Platform(format);
      this.writable = inner.writable as WritableStream<Uint8Array>;
      this.readable = inner.readable.pipeThrough(
        new TransformStream<Uint8Array, Uint8Array>({
          transform(chunk, controller) {
            inflated += chunk.byteLength;
            controller.enqueue(chunk);
          },
        }),
      );
    }
  }
  vi.stubGlobal("DecompressionStream", Counting);
  const bomb = new Uint8Array(await gzipBomb(1000));
  await expect(gunzip(bomb, defaultTiming.inflateLimitBytes)).rejects.toThrow(INFLATE_LIMIT_EXCEEDED);
  expect(inflated).toBeGreaterThan(0);
  expect(inflated).toBeLessThanOrEqual(2 * 5 * 1_048_576);
});

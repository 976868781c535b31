// Prints sealing and opening throughput for a 50 MB file: `npm run bench:media -w @zelquin/page`.
import { EncryptMediaStream } from "@zelquin/core/media";
import { openMedia, sealMedia } from "../src/media/sealedMedia.ts";

const SIZE = 50 * 1024 * 1024;
const plain = new Uint8Array(SIZE);
for (let i = 0; i < SIZE; i += 65536) crypto.getRandomValues(plain.subarray(i, i + 65536));

async function measure(label: string, run: () => Promise<unknown>): Promise<void> {
  await run(); // warm-up
  const rounds = 3;
  const times: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await run();
    times.push(performance.now() - start);
  }
  const median = times.sort((a, b) => a - b)[1]!;
  console.log(
    `${label.padEnd(34)} ${(SIZE / 1048576 / (median / 1000)).toFixed(1).padStart(8)} MB/s  (median of ${rounds}, ${median.toFixed(0)} ms)`,
  );
}

const { sealed, enc } = await sealMedia(plain);
await measure("page sealMedia (whole buffer)", () => sealMedia(plain));
await measure("page openMedia (whole buffer)", () => openMedia(sealed, enc));
await measure("core EncryptMediaStream (1 MiB)", async () => {
  let at = 0;
  await EncryptMediaStream(
    async (buffer) => {
      const take = Math.min(buffer.length, SIZE - at);
      buffer.set(plain.subarray(at, at + take));
      at += take;
      return take;
    },
    async () => {},
  );
});

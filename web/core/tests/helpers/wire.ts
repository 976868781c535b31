// Long-connection messages for tests: the empty `MsgData` (every field at its zero value), a
// one-to-one text message, and a frame that inflates a thousandfold.
import { createGzip } from "node:zlib";
import { MsgData } from "../../src/connection/messages.ts";
import { decodeProto } from "../../src/connection/protobuf.ts";

export const emptyMsg = (decodeProto(MsgData, new Uint8Array()) as { ok: true; value: MsgData }).value;

export const textMsg = (sendID: string, recvID: string, clientMsgID: string, content: string): MsgData => ({
  ...emptyMsg,
  sendID,
  recvID,
  clientMsgID,
  sessionType: 1,
  msgFrom: 100,
  contentType: 101,
  content: new TextEncoder().encode(JSON.stringify({ content })),
});

/** Gzip of `mebibytes` MiB of zeros (about a thousandth of that), made without holding the zeros. */
export async function gzipBomb(mebibytes: number): Promise<Buffer> {
  const gzip = createGzip({ level: 9 });
  const chunks: Buffer[] = [];
  gzip.on("data", (chunk: Buffer) => chunks.push(chunk));
  const ended = new Promise((resolve) => gzip.on("end", resolve));
  const zeros = Buffer.alloc(1 << 20);
  for (let i = 0; i < mebibytes; i++) {
    if (!gzip.write(zeros)) await new Promise((resolve) => gzip.once("drain", resolve));
  }
  gzip.end();
  await ended;
  return Buffer.concat(chunks);
}

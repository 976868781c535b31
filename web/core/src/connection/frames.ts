// Long-connection frames: a gob-encoded `GeneralWsReq` / `GeneralWsResp`, compressed with gzip.
import { decodeGob, encodeGob, gobStruct, type GobRecord, type GobResult, type GobStruct } from "./gob.ts";

const reqFields = [
  ["ReqIdentifier", "int32"],
  ["Token", "string"],
  ["SendID", "string"],
  ["OperationID", "string"],
  ["MsgIncr", "string"],
  ["Data", "bytes"],
] as const;
export const GeneralWsReq = gobStruct("GeneralWsReq", reqFields);
export type GeneralWsReq = GobRecord<typeof reqFields>;

// The server's ints are 64-bit.
const respFields = [
  ["ReqIdentifier", "int64"],
  ["ErrCode", "int64"],
  ["ErrMsg", "string"],
  ["MsgIncr", "string"],
  ["OperationID", "string"],
  ["Data", "bytes"],
] as const;
export const GeneralWsResp = gobStruct("GeneralWsResp", respFields);
export type GeneralWsResp = GobRecord<typeof respFields>;

export const WsGetNewestSeq = 1001;
export const WsPullMsgBySeqList = 1002;
export const WsSendMsg = 1003;
export const WsSendSignalMsg = 1004;
export const WsPullMsg = 1005;
export const WsGetConvMaxReadSeq = 1006;
export const WsPullConvLastMessage = 1007;
export const WsPushMsg = 2001;
export const WsKickOnlineMsg = 2002;
export const WsLogoutMsg = 2003;
export const WsSetBackgroundStatus = 2004;
export const WsSubUserOnlineStatus = 2005;

/** The failure of an inflation stopped at its bound. */
export const INFLATE_LIMIT_EXCEEDED = "inflated beyond the limit";

// Input goes in slices this large, so that output past the bound is stopped within one slice's worth
// (deflate expands a slice at most about a thousandfold) however eagerly a platform inflates.
const SLICE_BYTES = 16 * 1024;

// Writes the input and collects the output, at most `limit` bytes of it; cheaper than going through
// Blob and Response.
async function pipe(
  data: Uint8Array,
  transform: CompressionStream | DecompressionStream,
  limit = Number.POSITIVE_INFINITY,
): Promise<Uint8Array> {
  const writer = transform.writable.getWriter();
  let stopped = false;
  const written = (async () => {
    for (let offset = 0; offset < data.length && !stopped; offset += SLICE_BYTES) {
      await writer.ready;
      await writer.write(data.subarray(offset, offset + SLICE_BYTES) as Uint8Array<ArrayBuffer>);
    }
    if (!stopped) await writer.close();
  })();
  // A failed write shows up as a failed read below.
  written.catch(() => {});
  const reader = transform.readable.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      stopped = true;
      await reader.cancel().catch(() => {});
      throw new Error(INFLATE_LIMIT_EXCEEDED);
    }
    chunks.push(value);
  }
  await written;
  const out = new Uint8Array(size);
  let offset = 0;
  for (const chunk of chunks) {
    out.set(chunk, offset);
    offset += chunk.length;
  }
  return out;
}

export function gzip(data: Uint8Array): Promise<Uint8Array> {
  return pipe(data, new CompressionStream("gzip"));
}

// Rejects on input that is not gzip, and once the output would pass `limit` bytes.
export function gunzip(data: Uint8Array, limit?: number): Promise<Uint8Array> {
  return pipe(data, new DecompressionStream("gzip"), limit);
}

// The gzip of the frames: the platform's CompressionStream unless a host brings a faster one.
export interface FrameCompression {
  gzip(data: Uint8Array): Promise<Uint8Array>;
  // Rejects on input that is not gzip, and once the output would pass `limit` bytes (never inflating
  // much more than that).
  gunzip(data: Uint8Array, limit?: number): Promise<Uint8Array>;
}

export const platformCompression: FrameCompression = { gzip, gunzip };

export function encodeFrame<T>(
  type: GobStruct<T>,
  record: T,
  compression = platformCompression,
): Promise<Uint8Array> {
  return compression.gzip(encodeGob(type, record));
}

export type FrameResult<T> = GobResult<T> | { ok: false; error: string; decompress: true };

// Separates a decompression failure from a decoding failure: the two have their own error codes.
export async function decodeFrame<T>(
  type: GobStruct<T>,
  data: Uint8Array,
  compression = platformCompression,
  inflateLimit?: number,
): Promise<FrameResult<T>> {
  let plain: Uint8Array;
  try {
    plain = await compression.gunzip(data, inflateLimit);
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error), decompress: true };
  }
  return decodeGob(type, plain);
}

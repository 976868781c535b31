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

// Writes the whole input and collects the output; cheaper than going through Blob and Response.
async function pipe(
  data: Uint8Array,
  transform: CompressionStream | DecompressionStream,
): Promise<Uint8Array> {
  const writer = transform.writable.getWriter();
  const written = writer.write(data as Uint8Array<ArrayBuffer>).then(() => writer.close());
  // A failed write shows up as a failed read below.
  written.catch(() => {});
  const reader = transform.readable.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    chunks.push(value);
    size += value.length;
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

// Rejects on input that is not gzip.
export function gunzip(data: Uint8Array): Promise<Uint8Array> {
  return pipe(data, new DecompressionStream("gzip"));
}

// The gzip of the frames: the platform's CompressionStream unless a host brings a faster one.
export interface FrameCompression {
  gzip(data: Uint8Array): Promise<Uint8Array>;
  // Rejects on input that is not gzip.
  gunzip(data: Uint8Array): Promise<Uint8Array>;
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
): Promise<FrameResult<T>> {
  let plain: Uint8Array;
  try {
    plain = await compression.gunzip(data);
  } catch (error) {
    return { ok: false, error: String(error), decompress: true };
  }
  return decodeGob(type, plain);
}

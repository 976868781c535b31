// Object-store upload: the file is read from the page's file map, hashed part by part, and sent to
// the signed addresses the server hands out; only parts the store lacks are sent, and a resume record
// in the local database lets a restarted upload of the same content skip the parts already sent.
import { md5 } from "@noble/hashes/legacy.js";
import { anyRecord, type ApiPost } from "../connection/api.ts";
import { Mutex } from "../connection/channel.ts";
import type { Clock } from "../connection/clock.ts";
import type { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import { bytesToBase64, base64ToBytes } from "../util/base64.ts";
import { bytesToHex } from "../util/hex.ts";
import type { Db } from "./db.ts";
import { formatLine } from "./hostlog.ts";
import { fetchTransport, PART_STALL_MS, putPart, xhrTransport } from "./partPut.ts";

export interface UploadFileReq {
  filepath: string;
  name: string;
  contentType: string;
  cause: string;
  uuid: string;
}

export interface UploadCallback {
  Open?(size: number): void;
  PartSize?(partSize: number, num: number): void;
  HashPartProgress?(index: number, size: number, partHash: string): void;
  HashPartComplete?(partsHash: string, fileHash: string): void;
  UploadID?(uploadID: string): void;
  UploadComplete?(fileSize: number, streamSize: number, storageSize: number): void;
  UploadPartComplete?(index: number, partSize: number, partHash: string): void;
  Complete?(size: number, url: string, typ: number): void;
}

interface PartLimit {
  minPartSize: number;
  maxPartSize: number;
  maxNumSize: number;
}

interface KeyValues {
  key: string;
  values: string[];
}
interface SignPart {
  partNumber: number;
  url?: string;
  query?: KeyValues[];
  header?: KeyValues[];
}
interface SignSet {
  url?: string;
  query?: KeyValues[];
  header?: KeyValues[];
  parts?: SignPart[];
}

export const READ_PIECE = 5_242_880;
const HASH_PIECE = 8_192;
const MAX_SIGNED_PARTS = 20;
const RESUME_MARGIN_MS = 3_600_000;
const SIGN_FRESH_MS = 60_000;

// -- pure pieces ---------------------------------------------------------------------------------

export function partSizeFor(size: number, limit: PartLimit): Result<number> {
  if (size <= 0) return { ok: false, error: ImError.plain("size must be greater than 0") };
  if (size > limit.maxPartSize * limit.maxNumSize)
    return {
      ok: false,
      error: ImError.plain(`size must be less than ${limit.maxPartSize * limit.maxNumSize}b`),
    };
  if (size <= limit.minPartSize * limit.maxNumSize) return { ok: true, value: limit.minPartSize };
  return { ok: true, value: Math.ceil(size / limit.maxNumSize) };
}

/** One bit per part, bit i in 64-bit word i / 64; words written most significant byte first. */
export class PartBits {
  private readonly words: bigint[];

  constructor(
    readonly count: number,
    words?: bigint[],
  ) {
    this.words = words ?? new Array<bigint>(Math.ceil(count / 64)).fill(0n);
  }

  static parse(bytes: Uint8Array, count: number): PartBits | undefined {
    const length = Math.ceil(count / 64);
    if (bytes.length !== length * 8) return undefined;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    return new PartBits(
      count,
      Array.from({ length }, (_, i) => view.getBigUint64(i * 8)),
    );
  }

  has(index: number): boolean {
    return ((this.words[index >> 6] ?? 0n) >> BigInt(index & 63)) & 1n ? true : false;
  }

  set(index: number): void {
    this.words[index >> 6] = (this.words[index >> 6] ?? 0n) | (1n << BigInt(index & 63));
  }

  bytes(): Uint8Array {
    const out = new Uint8Array(this.words.length * 8);
    const view = new DataView(out.buffer);
    this.words.forEach((word, i) => view.setBigUint64(i * 8, word));
    return out;
  }
}

/** The content type of a file by its first bytes (the common signatures of the MIME sniffing rules). */
export function sniffContentType(head: Uint8Array): string {
  const starts = (...bytes: number[]) => bytes.every((byte, i) => head[i] === byte);
  const ascii = (offset: number, text: string) =>
    [...text].every((ch, i) => head[offset + i] === ch.charCodeAt(0));
  if (starts(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return "image/png";
  if (starts(0xff, 0xd8, 0xff)) return "image/jpeg";
  if (ascii(0, "GIF87a") || ascii(0, "GIF89a")) return "image/gif";
  if (ascii(0, "RIFF") && ascii(8, "WEBP")) return "image/webp";
  if (ascii(0, "RIFF") && ascii(8, "WAVE")) return "audio/wave";
  if (ascii(0, "BM")) return "image/bmp";
  if (ascii(0, "%PDF-")) return "application/pdf";
  if (ascii(4, "ftyp")) return "video/mp4";
  if (ascii(0, "OggS")) return "application/ogg";
  if (ascii(0, "ID3")) return "audio/mpeg";
  if (starts(0x1a, 0x45, 0xdf, 0xa3)) return "video/webm";
  if (starts(0x50, 0x4b, 0x03, 0x04)) return "application/zip";
  const binary = head.some(
    (byte) =>
      byte <= 0x08 || byte === 0x0b || (byte >= 0x0e && byte <= 0x1a) || (byte >= 0x1c && byte <= 0x1f),
  );
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

/** The whole percent of a file sent (an empty file is done). */
export const uploadPercent = (size: number, sent: number): number =>
  size > 0 ? Math.floor((sent * 100) / size) : 100;

// -- the uploader --------------------------------------------------------------------------------

export interface UploaderDeps {
  api: ApiPost;
  db: Db;
  clock: Clock;
  log: Logger;
  loginUserID: string;
  fetch?: typeof fetch;
  /** How long a part may move nothing before it fails (PART_STALL_MS when not given). */
  stallMs?: number;
}

/**
 * The proxy an address names for part uploads: undefined for an empty address (no proxy), else a
 * URL of the scheme http, https or socks5 that names a host.
 */
export function parseProxy(address: string): Result<URL | undefined> {
  if (address === "") return { ok: true, value: undefined };
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(address)?.[1]?.toLowerCase();
  if (scheme === undefined)
    return { ok: false, error: ImError.plain(formatLine("parse %q: missing protocol scheme", address)) };
  if (!["http", "https", "socks5"].includes(scheme))
    return { ok: false, error: ImError.plain(formatLine("unsupported proxy scheme %q", scheme)) };
  let proxy: URL | undefined;
  try {
    proxy = new URL(address);
  } catch {
    proxy = undefined;
  }
  if (!proxy?.hostname)
    return { ok: false, error: ImError.plain(formatLine("proxy %q has no host", address)) };
  return { ok: true, value: proxy };
}

export class Uploader {
  private limit: PartLimit | undefined;
  private readonly locks = new Map<string, { mutex: Mutex; users: number }>();
  private proxy: URL | undefined;
  private proxyNoted = false;

  constructor(private readonly deps: UploaderDeps) {}

  /** Sets the proxy for part uploads over https, or clears it with an empty address. */
  SetProxy(address: string): ImError | undefined {
    const parsed = parseProxy(address);
    if (!parsed.ok) return parsed.error;
    this.proxy = parsed.value;
    this.proxyNoted = false;
    return undefined;
  }

  async UploadFile(
    ctx: Context,
    req: UploadFileReq,
    callback: UploadCallback = {},
  ): Promise<Result<{ url: string }>> {
    const fail = (text: string): Result<never> => ({ ok: false, error: ImError.plain(text) });
    const { db, log } = this.deps;
    let name = req.name;
    if (!name) return fail("name is empty");
    if (name.startsWith("/")) name = name.slice(1);
    const prefix = `${this.deps.loginUserID}/`;
    if (!name.startsWith(prefix)) name = prefix + name;

    const opened = await db.call<number>("wasmOpen", req.uuid);
    if (!opened.ok) return opened;
    const size = Number(opened.value);
    callback.Open?.(size);
    const limit = await this.partLimit(ctx);
    if (!limit.ok) return limit;
    const partSize = partSizeFor(size, limit.value);
    if (!partSize.ok) return partSize;
    const partCount = Math.ceil(size / partSize.value);
    callback.PartSize?.(partSize.value, partCount);

    // Hash every part and the whole file.
    const read = (offset: number, length: number) => this.read(req.uuid, offset, length);
    const fileHash = md5.create();
    const partHashes: string[] = [];
    let contentType = req.contentType;
    for (let index = 0; index < partCount; index++) {
      const start = index * partSize.value;
      const end = Math.min(start + partSize.value, size);
      const partHash = md5.create();
      for (let offset = start; offset < end; offset += HASH_PIECE) {
        const piece = await read(offset, Math.min(HASH_PIECE, end - offset));
        if (!piece.ok) return piece;
        if (offset === 0 && !contentType) contentType = sniffContentType(piece.value);
        partHash.update(piece.value);
        fileHash.update(piece.value);
      }
      partHashes.push(bytesToHex(partHash.digest()));
      callback.HashPartProgress?.(index, end - start, partHashes[index] as string);
    }
    const partsHash = bytesToHex(md5(new TextEncoder().encode(partHashes.join(","))));
    callback.HashPartComplete?.(partsHash, bytesToHex(fileHash.digest()));

    const release = await this.lockHash(partsHash);
    try {
      const maxParts = Math.min(partCount, MAX_SIGNED_PARTS);
      let uploadID = "";
      let bits = new PartBits(partCount);
      let signSet: { set: SignSet; at: number } | undefined;
      if (partCount > 1) {
        const found = await db.find<Record<string, unknown>>("getUpload", partsHash);
        const row = found.ok ? found.value : undefined;
        if (row) {
          const stored = base64ToBytes(String(row.uploadInfo ?? ""));
          const parsed = String(row.uploadID ?? "") && stored ? PartBits.parse(stored, partCount) : undefined;
          if (String(row.uploadInfo ?? "") && !parsed)
            log.warn(ctx.operationID, "decode upload info", { partsHash });
          if (parsed && Number(row.expireTime ?? 0) - this.deps.clock.now() > RESUME_MARGIN_MS) {
            uploadID = String(row.uploadID);
            bits = parsed;
          } else {
            const removed = await db.call("deleteUpload", partsHash);
            if (!removed.ok) log.warn(ctx.operationID, "delete upload db", { error: removed.error.text });
          }
        }
      }
      if (!uploadID) {
        const initiated = await this.deps.api(
          ctx,
          "/object/initiate_multipart_upload",
          {
            hash: partsHash,
            size,
            partSize: partSize.value,
            maxParts,
            cause: req.cause,
            name,
            contentType,
            urlPrefix: "",
          },
          anyRecord,
        );
        if (!initiated.ok) return initiated;
        const answer = initiated.value ?? {};
        const upload = answer.upload as Record<string, unknown> | undefined;
        if (!upload) {
          callback.Complete?.(size, String(answer.url ?? ""), 0);
          return { ok: true, value: { url: String(answer.url ?? "") } };
        }
        if (Number(upload.partSize) !== partSize.value) {
          this.limit = undefined;
          return fail(`part fileSize not match, expect ${partSize.value}, got ${Number(upload.partSize)}`);
        }
        uploadID = String(upload.uploadID ?? "");
        signSet = { set: (upload.sign as SignSet | undefined) ?? {}, at: this.deps.clock.now() };
        if (partCount > 1) {
          const removed = await db.call("deleteUpload", partsHash);
          if (!removed.ok) log.warn(ctx.operationID, "delete upload db", { error: removed.error.text });
          const inserted = await db.call(
            "insertUpload",
            JSON.stringify({
              partHash: partsHash,
              uploadID,
              uploadInfo: bytesToBase64(bits.bytes()),
              expireTime: Number(upload.expireTime ?? 0),
              createTime: this.deps.clock.now(),
            }),
          );
          if (!inserted.ok) log.warn(ctx.operationID, "insert upload db", { error: inserted.error.text });
        }
      }
      callback.UploadID?.(uploadID);

      let sentBefore = 0;
      for (let index = 0; index < partCount; index++)
        if (bits.has(index)) sentBefore += Math.min(partSize.value, size - index * partSize.value);
      let sent = sentBefore;
      for (let index = 0; index < partCount; index++) {
        const start = index * partSize.value;
        const length = Math.min(partSize.value, size - start);
        const body: Uint8Array<ArrayBuffer> = new Uint8Array(length);
        for (let offset = 0; offset < length; offset += READ_PIECE) {
          const piece = await read(start + offset, Math.min(READ_PIECE, length - offset));
          if (!piece.ok) return piece;
          body.set(piece.value, offset);
        }
        const got = bytesToHex(md5(body));
        if (!bits.has(index)) {
          const signed = await this.signedPart(ctx, uploadID, index + 1, partCount, maxParts, signSet);
          if (!signed.ok) return signed;
          signSet = signed.value.cache;
          this.noteUnroutable(ctx, signed.value.url);
          const put = await this.put(signed.value.url, signed.value.headers, body);
          if (put) {
            log.error(ctx.operationID, "doPut", { error: put.text, partNumber: index + 1 });
            return { ok: false, error: put };
          }
          sent += length;
          callback.UploadComplete?.(size, sent, sentBefore);
          bits.set(index);
          if (partCount > 1) {
            const saved = await db.call(
              "updateUpload",
              JSON.stringify({ partHash: partsHash, uploadInfo: bytesToBase64(bits.bytes()) }),
            );
            if (!saved.ok) log.warn(ctx.operationID, "SetUploadPartPush", { error: saved.error.text });
          }
        }
        if (got !== partHashes[index])
          return fail(
            `upload part ${index + 1} failed, md5 not match, expect ${partHashes[index]}, got ${got}`,
          );
        callback.UploadPartComplete?.(index, length, got);
        log.debug(ctx.operationID, "upload part success", { partNumber: index + 1 });
      }
      log.info(ctx.operationID, "upload all part success", { uploadID });
      const completed = await this.deps.api(
        ctx,
        "/object/complete_multipart_upload",
        { uploadID, parts: partHashes, name, contentType, cause: req.cause, urlPrefix: "" },
        anyRecord,
      );
      if (!completed.ok) return completed;
      const url = String(completed.value?.url ?? "");
      callback.Complete?.(size, url, sentBefore > 0 ? 2 : 1);
      if (partCount > 1) {
        const removed = await db.call("deleteUpload", partsHash);
        if (!removed.ok) log.warn(ctx.operationID, "DeleteUpload", { error: removed.error.text });
      }
      return { ok: true, value: { url } };
    } finally {
      release();
    }
  }

  private async read(uuid: string, offset: number, length: number): Promise<Result<Uint8Array>> {
    const piece = await this.deps.db.call<unknown>("wasmRead", uuid, offset, length);
    if (!piece.ok) return piece;
    const value = piece.value;
    if (value instanceof ArrayBuffer) return { ok: true, value: new Uint8Array(value) };
    if (ArrayBuffer.isView(value))
      return { ok: true, value: new Uint8Array(value.buffer, value.byteOffset, value.byteLength) };
    return { ok: false, error: ImError.plain("wasmRead answered no bytes") };
  }

  private async partLimit(ctx: Context): Promise<Result<PartLimit>> {
    if (this.limit) return { ok: true, value: this.limit };
    const answer = await this.deps.api(ctx, "/object/part_limit", {}, anyRecord);
    if (!answer.ok) return answer;
    const value = answer.value ?? {};
    this.limit = {
      minPartSize: Number(value.minPartSize ?? 0),
      maxPartSize: Number(value.maxPartSize ?? 0),
      maxNumSize: Number(value.maxNumSize ?? 0),
    };
    return { ok: true, value: this.limit };
  }

  private async signedPart(
    ctx: Context,
    uploadID: string,
    partNumber: number,
    partCount: number,
    maxParts: number,
    cache: { set: SignSet; at: number } | undefined,
  ): Promise<Result<{ url: string; headers: Headers; cache: { set: SignSet; at: number } }>> {
    if (partNumber < 1 || partNumber > partCount)
      return { ok: false, error: ImError.plain("invalid partNumber") };
    let current = cache;
    let entry =
      current && this.deps.clock.now() - current.at < SIGN_FRESH_MS
        ? current.set.parts?.find((part) => part.partNumber === partNumber)
        : undefined;
    if (!entry) {
      const partNumbers = [];
      for (let n = partNumber; n <= partCount && partNumbers.length < maxParts; n++) partNumbers.push(n);
      const signed = await this.deps.api(ctx, "/object/auth_sign", { uploadID, partNumbers }, anyRecord);
      if (!signed.ok) return signed;
      current = { set: (signed.value ?? {}) as SignSet, at: this.deps.clock.now() };
      entry = current.set.parts?.find((part) => part.partNumber === partNumber);
      if (!entry) return { ok: false, error: ImError.plain(`no signature for part ${partNumber}`) };
    }
    const set = current!.set;
    const url = new URL(entry.url || set.url || "");
    for (const { key, values } of [...(set.query ?? []), ...(entry.query ?? [])])
      for (const value of values) url.searchParams.append(key, value);
    const headers = new Headers();
    for (const { key, values } of [...(set.header ?? []), ...(entry.header ?? [])])
      for (const value of values) headers.append(key, value);
    return { ok: true, value: { url: url.toString(), headers, cache: current! } };
  }

  // The page's requests take the webview's network settings: none can be sent through a proxy of its
  // own choosing, so a part that should go through one goes as the webview sends it, and the log says so.
  private noteUnroutable(ctx: Context, url: string): void {
    if (!this.proxy || this.proxyNoted || !url.startsWith("https:")) return;
    this.proxyNoted = true;
    this.deps.log.warn(
      ctx.operationID,
      "part uploads cannot go through the proxy, sent as the webview sends them",
      {
        proxy: `${this.proxy.protocol}//${this.proxy.host}`,
      },
    );
  }

  private async put(
    url: string,
    headers: Headers,
    body: Uint8Array<ArrayBuffer>,
  ): Promise<ImError | undefined> {
    const { clock, fetch: doFetch, stallMs } = this.deps;
    const transport = doFetch
      ? fetchTransport(doFetch)
      : typeof XMLHttpRequest === "function"
        ? xhrTransport
        : fetchTransport(fetch);
    const answer = await putPart(clock, stallMs ?? PART_STALL_MS, transport, url, headers, body);
    return answer.ok ? undefined : answer.error;
  }

  private async lockHash(hash: string): Promise<() => void> {
    let entry = this.locks.get(hash);
    if (!entry) this.locks.set(hash, (entry = { mutex: new Mutex(), users: 0 }));
    entry.users += 1;
    const release = await entry.mutex.lock();
    return () => {
      release();
      entry.users -= 1;
      if (entry.users === 0) this.locks.delete(hash);
    };
  }
}

// `/object/`: a resumable multipart object store. Parts go by HTTP PUT to signed addresses on the
// devserver itself; a completed object is kept by its combined hash, so the same content is never
// uploaded twice by one user. Users write only under their own "{userID}/" names: knowing the hash of
// another user's object does not stand in for having its content.
import { createHash, createHmac, randomBytes, timingSafeEqual } from "node:crypto";
import type { DevReply } from "../router.ts";
import type { DevContext } from "../server.ts";
import { ImError } from "./messaging.ts";
import { num, nums, requireArg, str, strs, type Caller, type Rest } from "./rest.ts";
import type { Json } from "./state.ts";
import { PART_PUT_TARGET, type AnswerRules } from "./rules.ts";

export interface PartLimits {
  minPartSize: number;
  maxPartSize: number;
  maxNumSize: number;
}

interface Upload {
  uploadID: string;
  hash: string;
  size: number;
  partSize: number;
  partCount: number;
  maxParts: number;
  expireTime: number;
  parts: Map<number, Buffer>;
}

function requireOwnName(caller: Caller, name: string): void {
  if (!name.startsWith(`${caller.userID}/`)) throw new ImError(1002, "NoPermissionError");
}

const md5 = (data: Buffer | string) => createHash("md5").update(data).digest("hex");
const signLifetimeMs = 3600 * 1000;
const uploadLifetimeMs = 24 * 3600 * 1000;

export class ObjectStore {
  limits: PartLimits = {
    minPartSize: 5 * 1024 * 1024,
    maxPartSize: 5 * 1024 * 1024 * 1024,
    maxNumSize: 10_000,
  };
  private readonly secret = randomBytes(32);
  private readonly uploads = new Map<string, Upload>();
  // "{userID}\0{hash}" → the name the user completed that content under.
  private readonly byHash = new Map<string, string>();
  private readonly objects = new Map<string, { data: Buffer; contentType: string }>();

  constructor(
    private readonly context: DevContext,
    private readonly rules: AnswerRules,
  ) {}

  private partSize(size: number): number {
    const { minPartSize, maxPartSize, maxNumSize } = this.limits;
    if (size <= 0) throw new ImError(1001, "ArgsError: size must be greater than 0");
    if (size > maxPartSize * maxNumSize)
      throw new ImError(1001, `ArgsError: size must be less than ${maxPartSize * maxNumSize}b`);
    return size <= minPartSize * maxNumSize ? minPartSize : Math.ceil(size / maxNumSize);
  }

  private signature(uploadID: string, partNumber: number, expires: number): string {
    return createHmac("sha256", this.secret).update(`${uploadID}/${partNumber}/${expires}`).digest("hex");
  }

  private sign(upload: Upload, partNumbers: number[]): Json {
    const expires = Date.now() + signLifetimeMs;
    return {
      url: `${this.context.baseUrl()}/object-store/part/${upload.uploadID}`,
      query: [{ key: "expires", values: [String(expires)] }],
      header: [{ key: "Content-Type", values: ["application/octet-stream"] }],
      parts: partNumbers.map((partNumber) => ({
        partNumber,
        url: `${this.context.baseUrl()}/object-store/part/${upload.uploadID}/${partNumber}`,
        query: [{ key: "signature", values: [this.signature(upload.uploadID, partNumber, expires)] }],
      })),
    };
  }

  private url(name: string): string {
    return `${this.context.baseUrl()}/object-store/object/${name.split("/").map(encodeURIComponent).join("/")}`;
  }

  install(rest: Rest): void {
    rest.on("/object/part_limit", () => this.limits);

    rest.on("/object/initiate_multipart_upload", (caller, body) => {
      const hash = str(body, "hash");
      const size = num(body, "size");
      const name = str(body, "name");
      requireArg(hash && name, "hash and name are required");
      requireOwnName(caller, name);
      const known = this.byHash.get(`${caller.userID}\0${hash}`);
      if (known) {
        const existing = this.objects.get(known) as { data: Buffer; contentType: string };
        this.objects.set(name, existing);
        return { url: this.url(name) };
      }
      const partSize = this.partSize(size);
      const partCount = Math.ceil(size / partSize);
      const upload: Upload = {
        uploadID: randomBytes(12).toString("hex"),
        hash,
        size,
        partSize,
        partCount,
        maxParts: Math.max(1, num(body, "maxParts")),
        expireTime: Date.now() + uploadLifetimeMs,
        parts: new Map(),
      };
      this.uploads.set(upload.uploadID, upload);
      const first = Array.from({ length: Math.min(upload.maxParts, partCount) }, (_, i) => i + 1);
      return {
        upload: {
          uploadID: upload.uploadID,
          partSize,
          sign: this.sign(upload, first),
          expireTime: upload.expireTime,
        },
      };
    });

    rest.on("/object/auth_sign", (_caller, body) => {
      const upload = this.upload(str(body, "uploadID"));
      const partNumbers = nums(body, "partNumbers");
      requireArg(
        partNumbers.every((n) => n >= 1 && n <= upload.partCount),
        "invalid partNumber",
      );
      return this.sign(upload, partNumbers);
    });

    rest.on("/object/complete_multipart_upload", (caller, body) => {
      const name = str(body, "name");
      requireOwnName(caller, name);
      const upload = this.upload(str(body, "uploadID"));
      const parts = strs(body, "parts");
      requireArg(parts.length === upload.partCount, `expected ${upload.partCount} parts`);
      const chunks: Buffer[] = [];
      parts.forEach((expected, index) => {
        const data = upload.parts.get(index + 1);
        if (!data) throw new ImError(1001, `ArgsError: part ${index + 1} missing`);
        if (md5(data) !== expected) throw new ImError(1001, `ArgsError: part ${index + 1} md5 mismatch`);
        chunks.push(data);
      });
      if (md5(parts.join(",")) !== upload.hash) throw new ImError(1001, "ArgsError: hash mismatch");
      const data = Buffer.concat(chunks);
      if (data.length !== upload.size) throw new ImError(1001, "ArgsError: size mismatch");
      this.objects.set(name, { data, contentType: str(body, "contentType") || "application/octet-stream" });
      this.byHash.set(`${caller.userID}\0${upload.hash}`, name);
      this.uploads.delete(upload.uploadID);
      return { url: this.url(name) };
    });

    this.context.router.onPrefix("PUT", "/object-store/part/", async (request): Promise<DevReply> => {
      const [uploadID = "", partText = ""] = request.path.slice("/object-store/part/".length).split("/");
      const partNumber = Number(partText);
      const expires = Number(request.query.get("expires") ?? "0");
      const given = Buffer.from(request.query.get("signature") ?? "", "hex");
      const wanted = Buffer.from(this.signature(uploadID, partNumber, expires), "hex");
      if (given.length !== wanted.length || !timingSafeEqual(given, wanted) || expires < Date.now()) {
        return { status: 403, body: "signature does not match" };
      }
      const upload = this.uploads.get(uploadID);
      if (!upload || partNumber < 1 || partNumber > upload.partCount)
        return { status: 404, body: "no such upload part" };
      const expected =
        partNumber < upload.partCount
          ? upload.partSize
          : upload.size - upload.partSize * (upload.partCount - 1);
      if (request.body.length !== expected)
        return { status: 400, body: `part ${partNumber} must be ${expected} bytes` };
      // A store on a dead link: the part taken and never answered ("drop"), refused with an answer
      // whose body stops after its first bytes ("stall"), its connection cut ("cut"), or a store that
      // refuses it for now ("refuse").
      const rule = this.rules.take(PART_PUT_TARGET);
      if (rule?.action === "drop") {
        await new Promise<void>((resolve) => request.raw.socket.once("close", resolve));
        return { status: 200, body: "" };
      }
      if (rule?.action === "stall")
        return { status: 503, headers: { "content-length": "64" }, body: "Slow Down", open: true };
      if (rule?.action === "cut") return { cut: true };
      if (rule?.action === "refuse") return { status: 503, body: "Service Unavailable" };
      upload.parts.set(partNumber, request.body);
      return { status: 200, headers: { etag: `"${md5(request.body)}"` }, body: "" };
    });

    this.context.router.onPrefix("GET", "/object-store/object/", (request) => {
      const name = request.path
        .slice("/object-store/object/".length)
        .split("/")
        .map(decodeURIComponent)
        .join("/");
      const object = this.objects.get(name);
      if (!object) return { status: 404, body: "no such object" };
      return { headers: { "content-type": object.contentType }, body: object.data };
    });
  }

  /** Stores an object as a finished upload would (test tools fill the store without the upload steps). */
  put(name: string, data: Buffer, contentType: string): string {
    this.objects.set(name, { data, contentType });
    return this.url(name);
  }

  private upload(uploadID: string): Upload {
    const upload = this.uploads.get(uploadID);
    if (!upload || upload.expireTime < Date.now()) throw new ImError(1004, "RecordNotFoundError");
    return upload;
  }
}

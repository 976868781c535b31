// The client of the IM server's end-to-end directory: one operation per route under /e2ee/, each a
// POST through the core's API client with a fresh operation id (unless the caller's context carries
// one). Request keys are written in a fixed order; fields marked optional are left out when empty.
import { anyRecord, type ApiPost } from "../connection/api.ts";
import type { Clock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import { defaultRandomU32 } from "../connection/longConn.ts";
import { bytesToBase64 } from "../util/base64.ts";
import { decodeBase64 } from "./frames.ts";

export interface E2EEGroupRef {
  conversationID: string;
  deviceID: string;
  peerUserID?: string;
  groupID?: string;
}
export interface E2EEGroupMember {
  userID: string;
  deviceID: string;
}
export interface E2EEConsumedKeyPackage {
  deviceID: string;
  keyPackage: Uint8Array;
  lastResort: boolean;
}
export interface E2EEDeviceView {
  deviceID: string;
  credential: Uint8Array;
  signatureKey: Uint8Array;
  walletSig: Uint8Array;
  registeredAt: number;
  primary: boolean;
}
export interface E2EEGroupHeadResp {
  exists: boolean;
  generation: number;
  step: number;
  members: E2EEGroupMember[];
  add: E2EEGroupMember[];
  remove: E2EEGroupMember[];
  dead: boolean;
}
export interface E2EEGroupChangeView {
  generation: number;
  fromStep: number;
  kind: string;
  commit: Uint8Array;
  commitHash: string;
  welcome: Uint8Array;
  submitter: E2EEGroupMember;
  added: E2EEGroupMember[];
  removed: E2EEGroupMember[];
}
export interface E2EEGroupWelcomeView {
  conversationID: string;
  generation: number;
  fromStep: number;
  step: number;
  welcome: Uint8Array;
}
export interface E2EEResendItem {
  clientMsgID: string;
  authorUserID: string;
}
export interface E2EEResendView {
  conversationID: string;
  clientMsgID: string;
  requesterUserID: string;
  requesterDeviceID: string;
}
export interface E2EEResendKey {
  conversationID: string;
  clientMsgID: string;
  requesterDeviceID: string;
}

export interface E2EEGroupChangeReq extends E2EEGroupRef {
  kind: "found" | "change" | "join";
  generation: number;
  fromStep: number;
  commit: Uint8Array;
  welcome?: Uint8Array;
  groupInfo: Uint8Array;
  added: E2EEGroupMember[];
  removed: E2EEGroupMember[];
}

type R<T> = Promise<Result<T>>;

/** A device transfer as the directory answers a download: the sealed bytes once every chunk is in. */
export type TransferDownload = {
  ready: boolean;
  received: number;
  total: number;
  senderPubKey: Uint8Array;
  data: Uint8Array;
};

export interface directory {
  registerDevice(
    ctx: Context,
    req: {
      deviceID: string;
      credential: Uint8Array;
      signatureKey: Uint8Array;
      walletSig?: Uint8Array;
      protocol?: number;
    },
  ): R<undefined>;
  publishKeyPackages(
    ctx: Context,
    req: { deviceID: string; keyPackages?: Uint8Array[]; lastResort?: Uint8Array },
  ): R<undefined>;
  countKeyPackages(ctx: Context, req: { deviceID: string }): R<number>;
  consumeKeyPackages(
    ctx: Context,
    req: { userIDs?: string[]; devices?: E2EEGroupMember[] },
  ): R<Map<string, E2EEConsumedKeyPackage[]>>;
  listDevices(ctx: Context, req: { userID: string }): R<E2EEDeviceView[]>;
  revokeDevice(ctx: Context, req: { userID?: string; deviceID: string; byDeviceID?: string }): R<undefined>;
  uploadTransfer(
    ctx: Context,
    req: {
      sessionID: string;
      chunkIndex: number;
      totalChunks: number;
      senderPubKey: Uint8Array;
      data: Uint8Array;
    },
  ): R<undefined>;
  downloadTransfer(ctx: Context, req: { sessionID: string; delete?: boolean }): R<TransferDownload>;
  putBackup(ctx: Context, req: { blob: Uint8Array; keyID?: string }): R<undefined>;
  getBackup(ctx: Context): R<{ exists: boolean; blob: Uint8Array; keyID: string; updatedAt: number }>;
  deleteBackup(ctx: Context): R<undefined>;
  groupHead(ctx: Context, req: E2EEGroupRef): R<E2EEGroupHeadResp>;
  groupChange(
    ctx: Context,
    req: E2EEGroupChangeReq,
  ): R<{ accepted: boolean; generation: number; step: number; head: E2EEGroupHeadResp | undefined }>;
  groupChanges(
    ctx: Context,
    req: E2EEGroupRef & { generation: number; fromStep: number; limit?: number },
  ): R<{ changes: E2EEGroupChangeView[]; tooOld: boolean }>;
  groupInfo(
    ctx: Context,
    req: E2EEGroupRef,
  ): R<{ exists: boolean; generation: number; step: number; groupInfo: Uint8Array }>;
  groupWelcomes(
    ctx: Context,
    req: { deviceID: string; conversationIDs?: string[] },
  ): R<E2EEGroupWelcomeView[]>;
  resendRequest(ctx: Context, req: E2EEGroupRef & { items: E2EEResendItem[] }): R<undefined>;
  resendPending(ctx: Context, req: { deviceID: string; limit?: number }): R<E2EEResendView[]>;
  resendDone(ctx: Context, req: { deviceID: string; items: E2EEResendKey[] }): R<undefined>;
}

/** What the key groups use of the directory. */
export type keyGroupDirectory = Pick<
  directory,
  | "consumeKeyPackages"
  | "groupChange"
  | "groupChanges"
  | "groupHead"
  | "groupInfo"
  | "groupWelcomes"
  | "listDevices"
>;

// ---- request bodies: [key, value, optional] in the route's order ----

type Field = readonly [key: string, value: unknown, optional?: "omitEmpty"];

const isEmpty = (value: unknown) =>
  value === undefined ||
  value === null ||
  value === "" ||
  value === 0 ||
  value === false ||
  ((value instanceof Uint8Array || Array.isArray(value)) && value.length === 0);

function wire(value: unknown): unknown {
  if (value instanceof Uint8Array) return bytesToBase64(value);
  if (Array.isArray(value)) return value.map(wire);
  return value;
}

/** Builds a request body in key order; absent lists and byte fields are written as null. */
export function body(fields: readonly Field[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value, optional] of fields) {
    if (optional && isEmpty(value)) continue;
    out[key] = value === undefined ? null : wire(value);
  }
  return out;
}

const refFields = (ref: E2EEGroupRef): Field[] => [
  ["conversationID", ref.conversationID],
  ["deviceID", ref.deviceID],
  ["peerUserID", ref.peerUserID, "omitEmpty"],
  ["groupID", ref.groupID, "omitEmpty"],
];
const memberBody = (member: E2EEGroupMember) => ({ userID: member.userID, deviceID: member.deviceID });

// ---- reply readers: a missing key is its zero value ----

type Fields = Record<string, unknown>;
const asFields = (value: unknown): Fields =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : {};
const text = (fields: Fields, key: string) =>
  typeof fields[key] === "string" ? (fields[key] as string) : "";
const int = (fields: Fields, key: string) =>
  typeof fields[key] === "number" ? Math.trunc(fields[key] as number) : 0;
const flag = (fields: Fields, key: string) => fields[key] === true;
const list = (fields: Fields, key: string) => (Array.isArray(fields[key]) ? (fields[key] as unknown[]) : []);
function bytes(fields: Fields, key: string): Uint8Array {
  const value = text(fields, key);
  const decoded = decodeBase64(value);
  if (!decoded.ok) throw new Error(`${key}: ${decoded.error.text}`);
  return decoded.value;
}
const member = (value: unknown): E2EEGroupMember => {
  const fields = asFields(value);
  return { userID: text(fields, "userID"), deviceID: text(fields, "deviceID") };
};
const members = (fields: Fields, key: string) => list(fields, key).map(member);
const head = (value: unknown): E2EEGroupHeadResp => {
  const fields = asFields(value);
  return {
    exists: flag(fields, "exists"),
    generation: int(fields, "generation"),
    step: int(fields, "step"),
    members: members(fields, "members"),
    add: members(fields, "add"),
    remove: members(fields, "remove"),
    dead: flag(fields, "dead"),
  };
};

/** Operation ids: Unix time in nanoseconds plus a random 32-bit number, as decimal text. */
export function opID(clock: Clock, random: () => number = defaultRandomU32): string {
  return (BigInt(clock.now()) * 1_000_000n + BigInt(random())).toString();
}

export interface DirectoryDeps {
  api: ApiPost;
  clock: Clock;
  random?: () => number;
}

export function serverDirectory(deps: DirectoryDeps): directory {
  async function post<T>(
    ctx: Context,
    route: string,
    request: Record<string, unknown>,
    read: (data: Fields) => T,
  ): R<T> {
    const [opCtx, release] = ctx.withOperationID(ctx.operationID || opID(deps.clock, deps.random));
    try {
      const answer = await deps.api(opCtx, `/e2ee/${route}`, request, anyRecord);
      if (!answer.ok) return answer;
      try {
        return { ok: true, value: read(asFields(answer.value)) };
      } catch (error) {
        return { ok: false, error: ImError.plain(`e2ee: /e2ee/${route} reply: ${String(error)}`) };
      }
    } finally {
      release();
    }
  }
  const none = () => undefined;
  return {
    registerDevice: (ctx, req) =>
      post(
        ctx,
        "device/register",
        body([
          ["deviceID", req.deviceID],
          ["credential", req.credential],
          ["signatureKey", req.signatureKey],
          ["walletSig", req.walletSig, "omitEmpty"],
          ["protocol", req.protocol, "omitEmpty"],
        ]),
        none,
      ),
    publishKeyPackages: (ctx, req) =>
      post(
        ctx,
        "key_packages/publish",
        body([
          ["deviceID", req.deviceID],
          ["keyPackages", req.keyPackages, "omitEmpty"],
          ["lastResort", req.lastResort, "omitEmpty"],
        ]),
        none,
      ),
    countKeyPackages: (ctx, req) =>
      post(ctx, "key_packages/count", body([["deviceID", req.deviceID]]), (data) => int(data, "count")),
    consumeKeyPackages: (ctx, req) =>
      post(
        ctx,
        "key_packages/consume",
        body([
          ["userIDs", req.userIDs, "omitEmpty"],
          ["devices", req.devices?.map(memberBody), "omitEmpty"],
        ]),
        (data) => {
          const out = new Map<string, E2EEConsumedKeyPackage[]>();
          for (const [userID, packages] of Object.entries(asFields(data.keyPackages))) {
            const items = Array.isArray(packages) ? packages.map(asFields) : [];
            out.set(
              userID,
              items.map((item) => ({
                deviceID: text(item, "deviceID"),
                keyPackage: bytes(item, "keyPackage"),
                lastResort: flag(item, "lastResort"),
              })),
            );
          }
          return out;
        },
      ),
    listDevices: (ctx, req) =>
      post(ctx, "device/list", body([["userID", req.userID]]), (data) =>
        list(data, "devices")
          .map(asFields)
          .map((device) => ({
            deviceID: text(device, "deviceID"),
            credential: bytes(device, "credential"),
            signatureKey: bytes(device, "signatureKey"),
            walletSig: bytes(device, "walletSig"),
            registeredAt: int(device, "registeredAt"),
            primary: flag(device, "primary"),
          })),
      ),
    revokeDevice: (ctx, req) =>
      post(
        ctx,
        "device/revoke",
        body([
          ["userID", req.userID, "omitEmpty"],
          ["deviceID", req.deviceID],
          ["byDeviceID", req.byDeviceID, "omitEmpty"],
        ]),
        none,
      ),
    uploadTransfer: (ctx, req) =>
      post(
        ctx,
        "transfer/upload",
        body([
          ["sessionID", req.sessionID],
          ["chunkIndex", req.chunkIndex],
          ["totalChunks", req.totalChunks],
          ["senderPubKey", req.senderPubKey],
          ["data", req.data],
        ]),
        none,
      ),
    downloadTransfer: (ctx, req) =>
      post(
        ctx,
        "transfer/download",
        body([
          ["sessionID", req.sessionID],
          ["delete", req.delete, "omitEmpty"],
        ]),
        (data) => ({
          ready: flag(data, "ready"),
          received: int(data, "received"),
          total: int(data, "total"),
          senderPubKey: bytes(data, "senderPubKey"),
          data: bytes(data, "data"),
        }),
      ),
    putBackup: (ctx, req) =>
      post(
        ctx,
        "backup/put",
        body([
          ["blob", req.blob],
          ["keyID", req.keyID, "omitEmpty"],
        ]),
        none,
      ),
    getBackup: (ctx) =>
      post(ctx, "backup/get", {}, (data) => ({
        exists: flag(data, "exists"),
        blob: bytes(data, "blob"),
        keyID: text(data, "keyID"),
        updatedAt: int(data, "updatedAt"),
      })),
    deleteBackup: (ctx) => post(ctx, "backup/delete", {}, none),
    groupHead: (ctx, req) => post(ctx, "group/head", body(refFields(req)), head),
    groupChange: (ctx, req) =>
      post(
        ctx,
        "group/change",
        body([
          ...refFields(req),
          ["kind", req.kind],
          ["generation", req.generation],
          ["fromStep", req.fromStep],
          ["commit", req.commit],
          ["welcome", req.welcome, "omitEmpty"],
          ["groupInfo", req.groupInfo],
          ["added", req.added.map(memberBody)],
          ["removed", req.removed.map(memberBody)],
        ]),
        (data) => ({
          accepted: flag(data, "accepted"),
          generation: int(data, "generation"),
          step: int(data, "step"),
          head: data.head === undefined || data.head === null ? undefined : head(data.head),
        }),
      ),
    groupChanges: (ctx, req) =>
      post(
        ctx,
        "group/changes",
        body([
          ...refFields(req),
          ["generation", req.generation],
          ["fromStep", req.fromStep],
          ["limit", req.limit, "omitEmpty"],
        ]),
        (data) => ({
          changes: list(data, "changes")
            .map(asFields)
            .map((change) => ({
              generation: int(change, "generation"),
              fromStep: int(change, "fromStep"),
              kind: text(change, "kind"),
              commit: bytes(change, "commit"),
              commitHash: text(change, "commitHash"),
              welcome: bytes(change, "welcome"),
              submitter: member(change.submitter),
              added: members(change, "added"),
              removed: members(change, "removed"),
            })),
          tooOld: flag(data, "tooOld"),
        }),
      ),
    groupInfo: (ctx, req) =>
      post(ctx, "group/info", body(refFields(req)), (data) => ({
        exists: flag(data, "exists"),
        generation: int(data, "generation"),
        step: int(data, "step"),
        groupInfo: bytes(data, "groupInfo"),
      })),
    groupWelcomes: (ctx, req) =>
      post(
        ctx,
        "group/welcomes",
        body([
          ["deviceID", req.deviceID],
          ["conversationIDs", req.conversationIDs, "omitEmpty"],
        ]),
        (data) =>
          list(data, "welcomes")
            .map(asFields)
            .map((view) => ({
              conversationID: text(view, "conversationID"),
              generation: int(view, "generation"),
              fromStep: int(view, "fromStep"),
              step: int(view, "step"),
              welcome: bytes(view, "welcome"),
            })),
      ),
    resendRequest: (ctx, req) =>
      post(
        ctx,
        "resend/request",
        body([
          ...refFields(req),
          [
            "items",
            req.items.map((item) => ({ clientMsgID: item.clientMsgID, authorUserID: item.authorUserID })),
          ],
        ]),
        none,
      ),
    resendPending: (ctx, req) =>
      post(
        ctx,
        "resend/pending",
        body([
          ["deviceID", req.deviceID],
          ["limit", req.limit, "omitEmpty"],
        ]),
        (data) =>
          list(data, "requests")
            .map(asFields)
            .map((view) => ({
              conversationID: text(view, "conversationID"),
              clientMsgID: text(view, "clientMsgID"),
              requesterUserID: text(view, "requesterUserID"),
              requesterDeviceID: text(view, "requesterDeviceID"),
            })),
      ),
    resendDone: (ctx, req) =>
      post(
        ctx,
        "resend/done",
        body([
          ["deviceID", req.deviceID],
          [
            "items",
            req.items.map((item) => ({
              conversationID: item.conversationID,
              clientMsgID: item.clientMsgID,
              requesterDeviceID: item.requesterDeviceID,
            })),
          ],
        ]),
        none,
      ),
  };
}

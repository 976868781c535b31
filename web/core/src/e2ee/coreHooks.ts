// The encryption side of the core's message seams: outgoing content sealed by the active manager (or
// refused while encryption is expected and none runs), media sealed before any upload, received
// batches opened before they are stored, kept recoveries written once their rows exist, and the
// directory's notices handed to the manager.
import type { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import type { MsgData } from "../connection/messages.ts";
import { EncryptMediaStream, type MediaEnc } from "../media/index.ts";
import type { Db } from "../sdk/db.ts";
import type { MediaSealer, MessageHooks } from "../sdk/hooks.ts";
import type { Session } from "../sdk/session.ts";
import {
  E2EEMarkGroupEncrypted,
  E2EEResolveGroup,
  e2eeGroupContext,
  EnsureEncryptedGroupMedia,
  EnsureEncryptedMedia,
  hasE2EEGroupMarker,
  isZelquinChannel,
  type GroupContext,
  type GroupRecords,
  type KeyGroups,
} from "./conversations.ts";
import { decodeEnvelope } from "./envelope.ts";
import { ENCRYPTABLE, OPENING_WAIT_MS, REFUSED_TEXT, type Encryption } from "./lifecycle.ts";
import type { Manager, ManagerHooks } from "./manager.ts";

import { ENCRYPTION_FAILED_TEXT } from "./ordered.ts";

export { ENCRYPTION_FAILED_TEXT };

/** Outgoing content after the manager saw it: the envelope when `encrypted`, else the content as it was. */
export interface Sealed {
  content: Uint8Array;
  encrypted: boolean;
}

/** The running manager's entry points the hooks call (a test stands in with its own). */
export type SealingManager = KeyGroups &
  Pick<Manager, "EncryptForConversation" | "EncryptForGroup" | "DecryptBatch" | "BatchInserted">;

/**
 * The rules' records of the signed-in session, all local: the conversation, and the group and its
 * members as the group sync keeps them. Writing the ex goes to the server, then the group is synced.
 */
export function localGroupRecords(session: Session): GroupRecords {
  return {
    selfID: session.userID,
    conversation: async (_ctx, conversationID) => {
      const found = await session.db.find<Record<string, unknown>>("getConversation", conversationID);
      if (!found.ok || !found.value) return found.ok ? { ok: true, value: undefined } : found;
      return {
        ok: true,
        value: {
          conversationType: Number(found.value.conversationType ?? 0),
          groupID: String(found.value.groupID ?? ""),
        },
      };
    },
    group: (ctx, groupID) => session.groups.group(ctx, groupID),
    members: (_ctx, groupID) => session.groups.members(groupID),
    setGroupEx: (ctx, groupID, ex) => session.groups.setGroupEx(ctx, groupID, ex),
    sync: (ctx, groupID) => session.groups.sync(ctx, groupID),
  };
}

/** The manager's callbacks that describe a group and mark it encrypted. */
export function groupHooks(records: GroupRecords): Pick<ManagerHooks, "resolveGroup" | "markGroup"> {
  return {
    resolveGroup: (ctx, conversationID, fresh) => E2EEResolveGroup(records, ctx, conversationID, fresh),
    markGroup: (ctx, conversationID) => E2EEMarkGroupEncrypted(records, ctx, conversationID),
  };
}

/** What the hooks do with one outgoing message of a conversation. */
type Plan =
  | { kind: "refuse"; error: ImError; warning: string }
  | { kind: "clear" }
  | { kind: "direct"; sealer: SealingManager; peerUserID: string }
  | { kind: "group"; sealer: SealingManager; group: GroupContext };

const isGroupType = (type: number) => type === 2 || type === 3;

export interface HookDeps {
  encryption: Encryption;
  log: Logger;
  /** The signed-in session, when there is one. */
  session: () => Session | undefined;
}

/**
 * Decides for one outgoing message, before anything of it leaves: refused (encryption is expected but
 * cannot happen), clear, or sealed by the manager in a single chat or a group.
 */
async function plan(
  deps: HookDeps,
  ctx: Context,
  conversationID: string,
  outgoing: Partial<MsgData>,
): Promise<Plan> {
  const contentType = outgoing.contentType ?? 0;
  const sessionType = outgoing.sessionType ?? 0;
  if (!ENCRYPTABLE.has(contentType)) return { kind: "clear" };
  // Without a manager the group is only read when its marker could decide a refusal.
  const sealer = deps.encryption.active;
  if (!sealer && !deps.encryption.RefuseSend(conversationID, contentType, sessionType, true))
    return { kind: "clear" };
  const session = deps.session();
  const records = session ? localGroupRecords(session) : undefined;
  const groupID = outgoing.groupID ?? "";
  const inGroup = isGroupType(sessionType);
  const group = inGroup && records ? await e2eeGroupContext(records, ctx, groupID) : undefined;
  // Without a context the group record alone still tells a channel (never encrypted) from a marked
  // group; a record that cannot be read decides nothing, and what cannot be decided is not sent clear.
  let marked = group?.EncryptedMarker === true;
  let undecided = false;
  let ownsUnlisted = false;
  if (inGroup && !group) {
    const record = records ? await records.group(ctx, groupID) : undefined;
    if (!record?.ok) undecided = true;
    else if (!isZelquinChannel(record.value.ex)) {
      marked = hasE2EEGroupMarker(record.value.ex);
      // An owner whose member list cannot be read cannot tell whether this send founds encryption.
      ownsUnlisted = record.value.ownerUserID === records?.selfID;
    }
  }
  const refused = (warning: string, text: string): Plan => ({
    kind: "refuse",
    error: ImError.plain(text),
    warning,
  });
  if (deps.encryption.RefuseSend(conversationID, contentType, sessionType, marked || undecided))
    return refused("e2ee engine not open, refusing to send in the clear", REFUSED_TEXT);
  if (!sealer) return { kind: "clear" };
  if (sessionType === 1) return { kind: "direct", sealer, peerUserID: outgoing.recvID ?? "" };
  if (!inGroup) return { kind: "clear" };
  if (group) return { kind: "group", sealer, group };
  if (undecided || marked || (ownsUnlisted && sealer.encrypt) || (await sealer.wasEncrypted(conversationID)))
    return refused(
      "e2ee group encrypted or undecidable, refusing to send in the clear",
      ENCRYPTION_FAILED_TEXT,
    );
  return { kind: "clear" };
}

/** Seals one file of the file map in place: the sealed blob replaces the clear file under its uuid. */
export async function e2eeEncryptUpload(db: Db, uuid: string): Promise<Result<MediaEnc>> {
  const opened = await db.call<number>("wasmOpen", uuid);
  if (!opened.ok) return opened;
  const size = Number(opened.value);
  const sealed: Uint8Array<ArrayBuffer>[] = [];
  let offset = 0;
  let readError: ImError | undefined;
  let enc: MediaEnc;
  try {
    enc = await EncryptMediaStream(
      async (buffer) => {
        const want = Math.min(buffer.length, size - offset);
        if (want <= 0) return 0;
        const piece = await db.call<ArrayBuffer>("wasmRead", uuid, offset, want);
        if (!piece.ok) {
          readError = piece.error;
          throw new Error(piece.error.text);
        }
        const bytes = new Uint8Array(piece.value).subarray(0, want);
        buffer.set(bytes);
        offset += bytes.length;
        return bytes.length;
      },
      async (segment) => void sealed.push(new Uint8Array(segment)),
    );
  } catch (fault) {
    return { ok: false, error: readError ?? ImError.plain(`e2ee: sealing media: ${String(fault)}`) };
  } finally {
    await db.call("wasmClose", uuid);
  }
  const stored = await db.call("fileMapSet", uuid, new Blob(sealed));
  if (!stored.ok) return stored;
  return { ok: true, value: enc };
}

const sealedBySession = new WeakMap<Session, Map<string, MediaEnc>>();

export function encryptionHooks(inner: MessageHooks, deps: HookDeps): MessageHooks {
  const { encryption, log } = deps;
  return {
    ...inner,
    beforeSend: async (ctx, conversationID, outgoing) => {
      const decided = await plan(deps, ctx, conversationID, outgoing);
      const clientMsgID = outgoing.clientMsgID ?? "";
      if (decided.kind === "refuse") {
        log.warn(ctx.operationID, decided.warning, { conversationID, clientMsgID });
        return decided.error;
      }
      if (decided.kind !== "clear") {
        const content = outgoing.content ?? new Uint8Array();
        const contentType = outgoing.contentType ?? 0;
        const sealed =
          decided.kind === "direct"
            ? await decided.sealer.EncryptForConversation(
                ctx,
                conversationID,
                decided.peerUserID,
                clientMsgID,
                contentType,
                content,
              )
            : await decided.sealer.EncryptForGroup(
                ctx,
                conversationID,
                decided.group,
                clientMsgID,
                contentType,
                content,
              );
        if (!sealed.ok) {
          log.warn(ctx.operationID, "e2ee encrypt failed, marking message failed", {
            conversationID,
            clientMsgID,
            error: sealed.error.text,
          });
          return sealed.error;
        }
        // Only the content bytes change; type, receiver and options stay as they are.
        if (sealed.value.encrypted) outgoing.content = sealed.value.content;
      }
      return inner.beforeSend(ctx, conversationID, outgoing);
    },
    media: async (ctx, conversationID, outgoing) => {
      const decided = await plan(deps, ctx, conversationID, outgoing);
      if (decided.kind === "refuse") {
        log.warn(ctx.operationID, decided.warning, {
          conversationID,
          clientMsgID: outgoing.clientMsgID ?? "",
        });
        return { ok: false, error: decided.error };
      }
      const manager = await e2eeMediaManager(ctx, conversationID, decided);
      const session = deps.session();
      if (!manager || !session) return { ok: true, value: undefined };
      // A file sealed for an earlier attempt of this message stays sealed in the file map: a retry
      // uploads it as it is instead of sealing the sealed bytes again.
      let sealedFiles = sealedBySession.get(session);
      if (!sealedFiles) sealedBySession.set(session, (sealedFiles = new Map()));
      const files = sealedFiles;
      const sealer: MediaSealer = async (uuid) => {
        const known = files.get(uuid);
        if (known) return { ok: true, value: known };
        const sealed = await e2eeEncryptUpload(session.db, uuid);
        if (sealed.ok) files.set(uuid, sealed.value);
        return sealed;
      };
      return { ok: true, value: sealer };
    },
    receive: async (ctx, conversationID, msgs) => {
      // Envelopes synced while the sign-in's manager is still opening wait for it: stored as they
      // came they would read as the generic placeholder, never kept pending nor asked for again.
      const sealer =
        encryption.active ??
        (msgs.some(holdsEnvelope) ? await encryption.awaitActive(ctx, OPENING_WAIT_MS) : undefined);
      let clear: ReadonlySet<string> | undefined;
      if (sealer) {
        const before = msgs.map((msg) => msg.content);
        await sealer.DecryptBatch(ctx, conversationID, msgs);
        clear = await warnClear(sealer, log, ctx, conversationID, msgs, before);
      }
      await inner.receive(ctx, conversationID, msgs);
      return clear;
    },
    stored: async (ctx, conversationID, rows) => {
      await encryption.active?.BatchInserted(ctx, conversationID);
      await inner.stored(ctx, conversationID, rows);
    },
    notice: async (ctx, key, data) => {
      await encryption.active?.HandleNotice(ctx, key, data);
      await inner.notice?.(ctx, key, data);
    },
  };
}

/** Whether a received message carries an envelope only a manager can open. */
const holdsEnvelope = (msg: MsgData) =>
  ENCRYPTABLE.has(msg.contentType) && (decodeEnvelope(msg.content)?.ZqE2EE ?? 0) !== 0;

/** The manager when this message's media must be sealed before its upload, else none. */
async function e2eeMediaManager(
  ctx: Context,
  conversationID: string,
  decided: Plan,
): Promise<SealingManager | undefined> {
  if (decided.kind === "direct")
    return (await EnsureEncryptedMedia(decided.sealer, ctx, conversationID, decided.peerUserID))
      ? decided.sealer
      : undefined;
  if (decided.kind === "group")
    return (await EnsureEncryptedGroupMedia(decided.sealer, ctx, conversationID, decided.group))
      ? decided.sealer
      : undefined;
  return undefined;
}

// A message the manager left untouched is clear; in a conversation held as encrypted it is still
// stored and shown (nothing lost), noted, and answered so its row carries the clear mark.
async function warnClear(
  sealer: SealingManager,
  log: Logger,
  ctx: Context,
  conversationID: string,
  msgs: MsgData[],
  before: Uint8Array[],
): Promise<ReadonlySet<string> | undefined> {
  const clear = msgs.filter(
    (msg, i) =>
      msg.content === before[i] &&
      ENCRYPTABLE.has(msg.contentType) &&
      msg.sessionType >= 1 &&
      msg.sessionType <= 3 &&
      msg.status !== 4,
  );
  if (clear.length === 0 || !(await sealer.wasEncrypted(conversationID))) return undefined;
  for (const msg of clear)
    log.warn(ctx.operationID, "e2ee clear message in an encrypted conversation", {
      conversationID,
      clientMsgID: msg.clientMsgID,
    });
  return new Set(clear.map((msg) => msg.clientMsgID));
}

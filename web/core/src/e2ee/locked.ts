// The service side of locked messages: retrying the pending store after a sync, re-marking rows whose
// lock state changed, the user's retry, the locked-row repair and the status the page shows.
import type { Context } from "../connection/context.ts";
import type { ImError } from "../connection/errors.ts";
import { bytesToHex } from "../util/hex.ts";
import type { E2EEGroupRef } from "./directory.ts";
import { decodeEnvelope, groupIDFor, openKeyGroupPayloads, senderUserID, type Envelope } from "./envelope.ts";
import type { Manager } from "./manager.ts";
import {
  classify,
  fetchNeeded,
  lazyJoinTime,
  openOne,
  redeliveredType,
  type RecoveredMessage,
} from "./ordered.ts";
import {
  IsPlaceholder,
  lockedContent,
  lockStateOf,
  pendingEnvelope,
  type LockState,
  type PendingEntry,
} from "./placeholders.ts";

export interface LockChange {
  clientMsgID: string;
  state: LockState;
}

/** Opens what it can of the conversation's pending entries (the caller holds its lock). */
export async function retryPendingOrdered(
  m: Manager,
  ctx: Context,
  ref: E2EEGroupRef,
): Promise<{ recovered: RecoveredMessage[]; changes: LockChange[] }> {
  const conversationID = ref.conversationID;
  const recovered: RecoveredMessage[] = [];
  const changes: LockChange[] = [];
  const entries = m.pendingMsgs.list(conversationID);
  if (entries.length === 0) return { recovered, changes };
  const decoded = entries.map((entry) => {
    const env = decodeEnvelope(pendingEnvelope(entry));
    return { entry, env: env && env.Payload.length > 0 ? env : undefined };
  });
  const need = new Map<number, number>();
  for (const { env } of decoded)
    if (env?.Version === 2) need.set(env.G, Math.max(need.get(env.G) ?? 0, env.E));
  const fetched = await fetchNeeded(m, ctx, conversationID, ref, need);
  const joinTime = lazyJoinTime(m, ctx, conversationID);
  const sealed = decoded.filter(({ env }) => env?.Version === 2).map(({ env }) => env as Envelope);
  const payloads = new Map(
    (await openKeyGroupPayloads(m.engine, conversationID, sealed)).map((opened, at) => [sealed[at], opened]),
  );
  for (const { entry, env } of decoded) {
    if (!env) {
      m.pendingMsgs.remove(conversationID, entry.c);
      continue;
    }
    const sender = entry.f ?? "";
    const opened =
      env.Version === 2
        ? await openOne(m, ctx, conversationID, env, sender, payloads.get(env))
        : await openLegacyPayload(m, conversationID, env, sender);
    if (opened instanceof Uint8Array) {
      recovered.push(recoveredFrom(m, conversationID, entry, env, opened));
      continue;
    }
    if (env.Version !== 2) continue;
    const [state] =
      opened === "forged"
        ? ["unavailable" as const]
        : await classify(
            m,
            conversationID,
            env,
            fetched,
            { sendID: sender, sendTime: entry.st ?? 0, clientMsgID: entry.c },
            joinTime,
          );
    if (state === "syncing") continue;
    m.pendingMsgs.remove(conversationID, entry.c);
    if (env.Redeliver === "") changes.push({ clientMsgID: entry.c, state });
  }
  return { recovered, changes };
}

function recoveredFrom(
  m: Manager,
  conversationID: string,
  entry: PendingEntry,
  env: Envelope,
  plaintext: Uint8Array,
): RecoveredMessage {
  if (env.Redeliver === "")
    return { ClientMsgID: entry.c, ContentType: entry.k, Content: plaintext, Carrier: "", Sender: "" };
  return {
    ClientMsgID: env.Redeliver,
    ContentType: redeliveredType(m, conversationID, env),
    Content: plaintext,
    Carrier: entry.c,
    Sender: entry.f ?? "",
    Redelivery: true,
  };
}

/** A version-1 payload under the session group as held now (no joining); only application messages. */
async function openLegacyPayload(
  m: Manager,
  conversationID: string,
  env: Envelope,
  author: string,
): Promise<Uint8Array | undefined> {
  const release = await m.groupMu.lock();
  try {
    const processed = await m.engine.Process(env.Payload);
    if (!processed.ok || processed.value.Kind !== 1) return undefined;
    if (new TextDecoder().decode(processed.value.GroupID) !== conversationID) return undefined;
    return senderUserID(processed.value.Sender) === author ? processed.value.Plaintext : undefined;
  } finally {
    release();
  }
}

/** Stores a row's new lock state through the rewriter. */
export async function markLocked(
  m: Manager,
  ctx: Context,
  conversationID: string,
  clientMsgID: string,
  state: LockState,
): Promise<void> {
  const rewrite = m.hooks.rewriteMessage;
  if (!rewrite) return;
  const item = {
    ClientMsgID: clientMsgID,
    ContentType: 101,
    Content: lockedContent(state),
    Carrier: "",
    Sender: "",
  };
  const failed = await rewrite(ctx, conversationID, item);
  if (failed && failed !== "refused")
    m.deps.log.debug(ctx.operationID, "e2ee lock reason not stored", {
      conversationID,
      clientMsgID,
      error: failed.text,
    });
}

/** What the repair callback answers: how many rows it rewrote and the sequence numbers it pulled. */
export interface RepairOutcome {
  repaired: number;
  attempted: number[];
  error?: ImError;
}

/** Re-pulls the conversation's rows stored as locks, each sequence number once until the next retry. */
export async function repairLockedMessages(m: Manager, ctx: Context, conversationID: string): Promise<void> {
  const repair = m.hooks.repairLocked;
  if (!repair) return;
  let release = await m.repairMu.lock();
  const attempted = new Set(m.repairAttempted.get(conversationID) ?? []);
  release();
  const outcome = (await repair(ctx, conversationID, attempted)) as RepairOutcome;
  if (outcome.error) {
    m.deps.log.warn(ctx.operationID, "e2ee repair of stored locks failed, a later advance retries", {
      conversationID,
      error: outcome.error.text,
    });
    return;
  }
  release = await m.repairMu.lock();
  const set = m.repairAttempted.get(conversationID) ?? new Set<number>();
  for (const seq of outcome.attempted) set.add(seq);
  m.repairAttempted.set(conversationID, set);
  release();
  if (outcome.repaired > 0)
    m.deps.log.info(ctx.operationID, "e2ee repaired stored locks", {
      conversationID,
      repaired: outcome.repaired,
    });
}

/** The page's retry of a conversation: ask again, sync, then re-pull its locked rows. */
export async function Retry(m: Manager, ctx: Context, conversationID: string): Promise<void> {
  m.resends.again(conversationID);
  const release = await m.repairMu.lock();
  m.repairAttempted.delete(conversationID);
  release();
  m.keyGroups.forget(conversationID);
  await m.syncConversation(ctx, conversationID);
  await repairLockedMessages(m, ctx, conversationID);
}

export interface MessageStatus {
  state: string;
  generation?: number;
  step?: number;
  fingerprint?: string;
  heldGeneration: number;
  heldStep: number;
  heldFingerprint?: string;
  enteredAt?: number;
  resendAskedAt?: number;
  suspectStep?: number;
}

const nonZero = <T>(value: T) => (value === 0 || value === "" ? undefined : value);

/**
 * Why a stored row is locked and which key this device holds. Keys are set in the answer's order;
 * empty optional fields stay undefined, which the JSON writer leaves out.
 */
export async function MessageStatus(
  m: Manager,
  conversationID: string,
  clientMsgID: string,
  content: Uint8Array | string,
): Promise<MessageStatus> {
  const entry = m.pendingMsgs.get(conversationID, clientMsgID);
  const env = entry ? decodeEnvelope(pendingEnvelope(entry)) : undefined;
  const sealed = env?.Version === 2 ? env : undefined;
  const held = await m.keyGroups.current(conversationID);
  const groupID = held ? groupIDFor(conversationID, held.g) : undefined;
  const epoch = groupID ? await m.engine.Epoch(groupID) : undefined;
  const fingerprint = groupID ? await m.engine.Fingerprint(groupID) : undefined;
  return {
    state: lockStateOf(content) ?? (IsPlaceholder(content) ? "locked" : "open"),
    generation: nonZero(sealed?.G ?? 0),
    step: nonZero(sealed?.E ?? 0),
    fingerprint: nonZero(sealed ? bytesToHex(sealed.FP) : ""),
    heldGeneration: held?.g ?? 0,
    heldStep: !epoch ? 0 : epoch.ok ? epoch.value : -1,
    heldFingerprint: nonZero(fingerprint?.ok ? bytesToHex(fingerprint.value) : ""),
    enteredAt: nonZero(held ? (m.keyGroups.store.get(conversationID).j?.[String(held.g)] ?? 0) : 0),
    resendAskedAt: nonZero(m.resends.get(conversationID, clientMsgID)?.k ?? 0),
    suspectStep: nonZero(m.keyGroups.suspectStep(conversationID)),
  };
}

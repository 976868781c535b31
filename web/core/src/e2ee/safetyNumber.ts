// Two values derived from a conversation's current key group: the safety number people compare
// between devices (who holds keys here), and the call key exported from the group's epoch. Neither is
// stored; the member list comes from the engine's group, never from the directory.
import { sha256 } from "@noble/hashes/sha2.js";
import type { Clock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import type { Logger } from "../connection/events.ts";
import { compareBytes, type KeyGroups } from "./conversations.ts";
import type { GroupMember } from "./engine.ts";
import { CALL_KEY_LABEL, SAFETY_NUMBER_LABEL } from "./labels.ts";

export const SAFETY_ROUNDS = 4000;
export const SAFETY_GROUPS = 12;
export const CALL_KEY_BYTES = 32;
export const CALL_KEY_FOLLOW_MS = 3_000;

const encoder = new TextEncoder();

/** Twelve groups of five digits from the members' "user:device|key" entries, whatever their order. */
export function safetyNumber(members: readonly GroupMember[]): string {
  const entries = members
    .map((member) => {
      const name = encoder.encode(`${member.UserID}:${member.DeviceID}|`);
      const entry = new Uint8Array(name.length + member.SignatureKey.length);
      entry.set(name);
      entry.set(member.SignatureKey, name.length);
      return entry;
    })
    .sort(compareBytes);
  const hash = sha256.create().update(encoder.encode(SAFETY_NUMBER_LABEL));
  const length = new Uint8Array(4);
  for (const entry of entries) {
    new DataView(length.buffer).setUint32(0, entry.length, false);
    hash.update(length).update(entry);
  }
  let digest = hash.digest();
  for (let round = 0; round < SAFETY_ROUNDS; round++) digest = sha256(digest);
  return digestGroups(digest);
}

/** The twelve five-digit groups read from a 32-byte digest at offsets 0, 5, 10, … 25, 3, … 1. */
export function digestGroups(digest: Uint8Array): string {
  const groups: string[] = [];
  for (let i = 0; i < SAFETY_GROUPS; i++) {
    const offset = (5 * i) % (digest.length - 5);
    let value = 0;
    // Five bytes exceed 32 bits; the number stays exact below 2^53.
    for (let j = 0; j < 5; j++) value = value * 256 + (digest[offset + j] as number);
    groups.push(String(value % 100000).padStart(5, "0"));
  }
  return groups.join(" ");
}

/** The conversation's safety number, or none without a current key group or a readable member list. */
export async function SafetyNumber(keys: KeyGroups, conversationID: string): Promise<string | undefined> {
  const current = await keys.current(conversationID);
  if (!current) return undefined;
  const members = await keys.engine.Members(current.groupID);
  if (!members.ok || members.value.length === 0) return undefined;
  return safetyNumber(members.value);
}

/**
 * The call key of the conversation's current epoch: under the key-group lock, first brought up to the
 * directory's head (at most 3 seconds; short of it the key is derived from the state reached).
 */
export async function CallKey(
  keys: KeyGroups,
  conversationID: string,
  { clock, log }: { clock: Clock; log: Logger },
): Promise<Uint8Array | undefined> {
  const release = await keys.lock(conversationID);
  try {
    const ref = keys.refFor(conversationID, "");
    if (ref && keys.ready.isClosed) {
      const [limited, cancel] = (keys.runCtx ?? Context.background()).withTimeout(clock, CALL_KEY_FOLLOW_MS);
      const failed = await keys.follow(limited, ref).finally(cancel);
      if (failed)
        log.warn(limited.operationID, "e2ee call key derived without reaching the head", {
          conversationID,
          error: failed.text,
        });
    }
    const current = await keys.current(conversationID);
    if (!current) return undefined;
    const exported = await keys.engine.Export(current.groupID, CALL_KEY_LABEL, CALL_KEY_BYTES);
    return exported.ok && exported.value.length === CALL_KEY_BYTES ? exported.value : undefined;
  } finally {
    release();
  }
}

// The key the next message is sealed with: a change left unanswered settled, the copy brought to the
// directory's head (catchUp.ts), then the membership change the head asks for committed, or a new
// generation founded where none stands.
import type { Context } from "../../connection/context.ts";
import { ok, type Result } from "../../connection/errors.ts";
import type { E2EEGroupMember, E2EEGroupRef } from "../directory.ts";
import { groupIDFor } from "../envelope.ts";
import { leaveForks, reachHead } from "./catchUp.ts";
import {
  failure,
  keyFor,
  NONE_TO_FOUND_TEXT,
  participantsKey,
  SEAL_ATTEMPTS,
  SYNCING_TEXT,
  wrap,
  type Key,
  type KeyGroups,
  type SealScope,
} from "./keyGroups.ts";

/** The key to seal the next message with (the caller holds the conversation's mutex). */
export async function sealKey(
  kg: KeyGroups,
  ctx: Context,
  ref: E2EEGroupRef,
  scope: SealScope = {},
): Promise<Result<Key>> {
  const conversationID = ref.conversationID;
  const who = await participantsKey(scope.participants);
  const fresh = await kg.fresh(conversationID, who);
  if (fresh) return ok(fresh);
  const settled = await kg.settle(ctx, ref);
  if (!settled.ok) return kg.unreachable(conversationID, settled.error);
  for (let attempt = 0; attempt < SEAL_ATTEMPTS; attempt++) {
    if (attempt > 0) await kg.pause(ctx, attempt);
    const answer = await kg.dir.groupHead(ctx, ref);
    if (!answer.ok) return kg.unreachable(conversationID, answer.error);
    const head = answer.value;
    kg.heardHead(head);
    // An older state than this copy is never followed: the key held stays the one to seal with.
    if (await kg.olderThanHeld(ctx, conversationID, head)) {
      const held = await kg.current(conversationID);
      return held ? ok(held) : failure(`${SYNCING_TEXT}: the directory served an older key group`);
    }
    if (head.exists && !head.dead) {
      const reached = await reachHead(kg, ctx, ref, head);
      if (!reached.ok) return kg.unreachable(conversationID, reached.error);
      if (!reached.value) continue;
      // A fork seen earlier, or now, is left: the next attempt enters again from the head.
      if (await leaveForks(kg, ctx, ref)) continue;
      const key = keyFor(conversationID, head.generation);
      const add = await wanted(head.add, scope);
      if (add.length === 0 && head.remove.length === 0) {
        kg.sawHead(conversationID, key.g, head.step, who);
        return ok(key);
      }
      const changed = await kg.change(ctx, ref, key, head, add);
      if (!changed.ok) {
        // A removal that did not happen must not leave the removed device able to read on.
        if (changed.removalsDue)
          return failure(`${SYNCING_TEXT}: a removal could not be committed: ${changed.error.text}`);
        kg.deps.log.warn(ctx.operationID, "e2ee membership change failed; sealing at the current key", {
          conversationID,
          error: changed.error.text,
        });
        return ok(key);
      }
      if (changed.outcome === 2) continue;
      kg.sawHead(conversationID, key.g, await kg.epoch(key.groupID), who);
      return ok(key);
    }
    if (!scope.rule || !scope.rule(head)) return failure(NONE_TO_FOUND_TEXT);
    const g = head.exists ? head.generation + 1 : 1;
    const founded = await kg.found(ctx, ref, g, await wanted(head.add, scope));
    if (!founded.ok) return wrap(SYNCING_TEXT, founded.error);
    if (founded.value) {
      const groupID = groupIDFor(conversationID, g);
      kg.sawHead(conversationID, g, await kg.epoch(groupID), who);
      return ok({ g, groupID });
    }
  }
  return failure(SYNCING_TEXT);
}

// The devices of the head's `add` that belong to the conversation's participants; none when the
// participants cannot be known (the directory's list alone never decides who reads).
async function wanted(add: E2EEGroupMember[], scope: SealScope): Promise<E2EEGroupMember[]> {
  if (add.length === 0) return [];
  const participants = await scope.participants?.(false);
  return participants ? add.filter((device) => participants.has(device.userID)) : [];
}

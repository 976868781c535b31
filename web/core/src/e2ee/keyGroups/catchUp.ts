// Bringing a copy of a key group to a generation and step: replaying the change log commit by commit
// (each checked against what its record declared), opening a Welcome kept for this device, or joining
// by itself through the group info. Every function runs under the conversation's mutex.
import type { Context } from "../../connection/context.ts";
import { ImError, ok, type Result } from "../../connection/errors.ts";
import type {
  E2EEGroupChangeView,
  E2EEGroupHeadResp,
  E2EEGroupMember,
  E2EEGroupRef,
  E2EEGroupWelcomeView,
} from "../directory.ts";
import type { GroupMember } from "../engine.ts";
import { groupIDFor } from "../envelope.ts";
import {
  CANNOT_FOLLOW_TEXT,
  check,
  keyFor,
  memberKey,
  registeredOnly,
  SEAL_ATTEMPTS,
  SYNCING_TEXT,
  type Entered,
  type Key,
  type KeyGroups,
} from "./keyGroups.ts";

export const CHANGES_PAGE = 100;
/** The engine's refusal of a Welcome into another group than the one expected (nothing is stored). */
export const OTHER_GROUP_WELCOME = "welcome is for another group";

const cannotFollow = (detail: string): Result<never> => ({
  ok: false,
  error: ImError.plain(`${CANNOT_FOLLOW_TEXT}: ${detail}`),
});
export const isCannotFollow = (error: ImError) => error.text.startsWith(CANNOT_FOLLOW_TEXT);
const decode = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const listed = (list: E2EEGroupMember[], member: E2EEGroupMember) =>
  list.some((item) => memberKey(item) === memberKey(member));

/** Brings the held copy to the head; false when it is not there yet (a join may have been sent). */
export async function reachHead(
  kg: KeyGroups,
  ctx: Context,
  ref: E2EEGroupRef,
  head: E2EEGroupHeadResp,
): Promise<Result<boolean>> {
  const conversationID = ref.conversationID;
  const key = keyFor(conversationID, head.generation);
  if ((await kg.holds(conversationID, key.g)) && (await kg.epoch(key.groupID)) < head.step) {
    const caught = await catchUp(kg, ctx, ref, key, head.step);
    if (!caught.ok) {
      if (!isCannotFollow(caught.error)) return caught;
      kg.deps.log.warn(ctx.operationID, "e2ee copy cannot follow the change log; joining afresh", {
        conversationID,
        generation: key.g,
      });
      dropUnfollowable(kg, conversationID, key.g);
    }
  }
  if (
    (await kg.holds(conversationID, key.g)) &&
    listed(head.members, kg.self) &&
    (await kg.epoch(key.groupID)) === head.step
  ) {
    // A copy at the head's step whose devices are not the head's may be a fork: its log is looked at.
    const leaves = await kg.engine.Members(key.groupID);
    if (leaves.ok && !sameDevices(leaves.value, head.members))
      kg.sawOtherKey(conversationID, key.g, head.step);
    return ok(true);
  }
  const joined = await join(kg, ctx, ref, head);
  return joined.ok ? ok(false) : joined;
}

const sameDevices = (leaves: GroupMember[], members: E2EEGroupMember[]) => {
  const ids = new Set(members.map(memberKey));
  const held = new Set(leaves.map((leaf) => memberKey({ userID: leaf.UserID, deviceID: leaf.DeviceID })));
  return held.size === ids.size && [...held].every((id) => ids.has(id));
};

/**
 * Replays the log from the copy's step; with a positive target it stops once the target is reached.
 * The devices the replayed changes brought in are checked against the directory once, at the end, and
 * only those still in the group: a device added while registered and removed since (revoked) is
 * history, not an alarm.
 */
export async function catchUp(
  kg: KeyGroups,
  ctx: Context,
  ref: E2EEGroupRef,
  key: Key,
  target: number,
): Promise<Result<undefined>> {
  const entered: Entered[] = [];
  const replayed = await replay(kg, ctx, ref, key, target, entered);
  kg.keepMoved(ref.conversationID, key.g);
  if (replayed.ok && entered.length > 0) {
    const members = await kg.engine.Members(key.groupID);
    if (members.ok) await registeredOnly(kg, ctx, ref.conversationID, entered, members.value);
  }
  return replayed;
}

async function replay(
  kg: KeyGroups,
  ctx: Context,
  ref: E2EEGroupRef,
  key: Key,
  target: number,
  entered: Entered[],
): Promise<Result<undefined>> {
  for (;;) {
    const epoch = await kg.engine.Epoch(key.groupID);
    if (!epoch.ok) return cannotFollow("no copy");
    if (target > 0 && epoch.value >= target) return ok(undefined);
    const page = await kg.dir.groupChanges(ctx, {
      ...ref,
      generation: key.g,
      fromStep: epoch.value,
      limit: CHANGES_PAGE,
    });
    if (!page.ok) return page;
    if (page.value.tooOld) return cannotFollow(`records before step ${epoch.value} are gone`);
    let applied = 0;
    for (const record of page.value.changes) {
      const now = await kg.engine.Epoch(key.groupID);
      if (!now.ok) return cannotFollow("no copy");
      if (record.fromStep < now.value) continue;
      if (record.fromStep > now.value)
        return cannotFollow(`the log skips from step ${now.value} to ${record.fromStep}`);
      const done = await apply(kg, ctx, ref, key, record, entered);
      if (!done.ok) return done;
      applied++;
    }
    if (applied === 0) return ok(undefined);
    if (target <= 0 && page.value.changes.length < CHANGES_PAGE) return ok(undefined);
  }
}

/** Applies one record of the log: this device's own staged change is merged, a rival's discarded. */
export async function apply(
  kg: KeyGroups,
  ctx: Context,
  ref: E2EEGroupRef,
  key: Key,
  record: E2EEGroupChangeView,
  entered?: Entered[],
): Promise<Result<undefined>> {
  const conversationID = ref.conversationID;
  const staged = kg.store.get(conversationID).s;
  if (staged && staged.k === "change" && staged.g === key.g && staged.f === record.fromStep) {
    if (record.commitHash === staged.h) return kg.accept(ctx, conversationID, key, staged, record);
    await kg.abandon(conversationID, key, staged);
  }
  const before = await kg.engine.Members(key.groupID);
  const processed = await kg.engine.Process(record.commit);
  if (!processed.ok)
    return cannotFollow(`the change at step ${record.fromStep} does not apply: ${processed.error.text}`);
  if (processed.value.Kind !== 2 || decode(processed.value.GroupID) !== decode(key.groupID))
    return cannotFollow(`the record at step ${record.fromStep} is not a change to this group`);
  kg.moved(conversationID, key.g, record.fromStep + 1, record.commitHash);
  const after = await kg.engine.Members(key.groupID);
  await check(
    kg,
    ctx,
    conversationID,
    record,
    before.ok ? before.value : [],
    after.ok ? after.value : [],
    entered,
  );
  return ok(undefined);
}

/** Joins the head's generation: a waiting Welcome first, else by itself through the group info. */
export async function join(
  kg: KeyGroups,
  ctx: Context,
  ref: E2EEGroupRef,
  head: E2EEGroupHeadResp,
): Promise<Result<boolean>> {
  const conversationID = ref.conversationID;
  const key = keyFor(conversationID, head.generation);
  const member = listed(head.members, kg.self);
  if (member) {
    const waiting = await kg.dir.groupWelcomes(ctx, {
      deviceID: kg.self.deviceID,
      conversationIDs: [conversationID],
    });
    if (!waiting.ok) return waiting;
    for (const view of waiting.value)
      if (view.conversationID === conversationID && view.generation === key.g && (await enter(kg, ctx, view)))
        return ok(true);
  }
  const info = await kg.dir.groupInfo(ctx, ref);
  if (!info.ok) return info;
  const { exists, generation, step, groupInfo } = info.value;
  if (!exists || groupInfo.length === 0 || generation !== key.g || step !== head.step) return ok(false);
  // The engine sets the copy held aside until the join is accepted; a refused one puts it back.
  const staged = await kg.engine.StageJoin(key.groupID, groupInfo);
  if (!staged.ok) return staged;
  return kg.submit(ctx, ref, "join", key, step, staged.value, {
    added: [kg.self],
    removed: member ? [kg.self] : [],
  });
}

/** Opens a waiting Welcome unless the device already stands past the step it was made at. */
export async function enter(kg: KeyGroups, ctx: Context, view: E2EEGroupWelcomeView): Promise<boolean> {
  const { conversationID, generation } = view;
  const groupID = groupIDFor(conversationID, generation);
  if ((await kg.holds(conversationID, generation)) && (await kg.epoch(groupID)) >= view.fromStep + 1)
    return false;
  // A Welcome into an older generation than one held or entered would move this device back, also
  // once the copy of the newer one was dropped.
  if (generation < kg.newestEntered(conversationID)) return false;
  const joined = await kg.engine.JoinFromWelcome(view.welcome, groupID);
  if (!joined.ok && joined.error.text.endsWith(OTHER_GROUP_WELCOME)) {
    kg.deps.log.warn(ctx.operationID, "e2ee a waiting Welcome was for another group", {
      conversationID,
      error: joined.error.text,
    });
    return false;
  }
  if (!joined.ok) {
    kg.deps.log.info(
      ctx.operationID,
      "e2ee a waiting Welcome no longer opens here; this device joins by itself",
      {
        conversationID,
        generation,
        error: joined.error.text,
      },
    );
    return false;
  }
  if (decode(joined.value) !== decode(groupID)) {
    kg.deps.log.warn(ctx.operationID, "e2ee a waiting Welcome was for another group", {
      conversationID,
      groupID: decode(joined.value),
    });
    return false;
  }
  const step = await kg.epoch(groupID);
  kg.store.enter(conversationID, generation, step);
  kg.deps.log.info(ctx.operationID, "e2ee entered a key group from its Welcome", {
    conversationID,
    generation,
    step,
  });
  return true;
}

/** Enters every Welcome waiting for this device; answers the conversations entered. */
export async function enterWaiting(kg: KeyGroups, ctx: Context): Promise<Result<string[]>> {
  const waiting = await kg.dir.groupWelcomes(ctx, { deviceID: kg.self.deviceID });
  if (!waiting.ok) return waiting;
  const entered: string[] = [];
  for (const view of waiting.value)
    if (await kg.locked(view.conversationID, () => enter(kg, ctx, view))) entered.push(view.conversationID);
  return ok(entered);
}

/**
 * Leaves a copy that is not the directory's: where an envelope named the copy's own step under another
 * key, the log's record into that step is asked for, and a record other than the commit that moved this
 * copy there means the copy is a fork (a server served this device a change no one else got). The copy
 * is dropped, and the next sync enters again from the head as a device that fell behind does; the
 * messages it could not open ask their authors again. Answers whether a copy was left.
 */
export async function leaveForks(kg: KeyGroups, ctx: Context, ref: E2EEGroupRef): Promise<boolean> {
  const conversationID = ref.conversationID;
  let left = false;
  for (const [g, step] of kg.otherKeysOf(conversationID)) {
    const key = keyFor(conversationID, g);
    const mine = kg.movedBy(conversationID, g, step);
    if (
      mine === undefined ||
      !(await kg.holds(conversationID, g)) ||
      (await kg.epoch(key.groupID)) !== step
    ) {
      kg.clearOtherKey(conversationID, g, step);
      continue;
    }
    // A log that cannot be read decides nothing: the mark is kept for the next look.
    const page = await kg.dir.groupChanges(ctx, { ...ref, generation: g, fromStep: step - 1, limit: 1 });
    if (!page.ok) continue;
    kg.clearOtherKey(conversationID, g, step);
    const record = page.value.changes[0];
    if (!record || record.fromStep !== step - 1 || record.commitHash === mine) continue;
    kg.deps.log.warn(
      ctx.operationID,
      "e2ee this copy of the key group is not the directory's; entering again from the head",
      {
        conversationID,
        generation: g,
        step,
      },
    );
    kg.deps.hostlog(
      "e2ee %s: the copy at generation %d step %d is a fork; entering again",
      conversationID,
      g,
      step,
    );
    kg.store.leave(conversationID, g);
    await kg.engine.DeleteGroup(key.groupID);
    kg.forget(conversationID);
    kg.deps.leftFork?.(conversationID);
    left = true;
  }
  return left;
}

/**
 * Drops a copy that cannot follow the directory's log (a fork, or one whose records are gone): as when a
 * fork is left, what it could not open is asked for again and what it was asked is served once the
 * next sync enters the head.
 */
function dropUnfollowable(kg: KeyGroups, conversationID: string, g: number): void {
  kg.store.leave(conversationID, g);
  kg.deps.leftFork?.(conversationID);
}

/** Reach outcomes of a (generation, step) pair. */
export const HELD = 0;
export const BEHIND = 1;
export const NOT_HELD = 2;
export const NEVER = 3;

export async function reach(kg: KeyGroups, conversationID: string, g: number, step: number): Promise<number> {
  const state = kg.store.get(conversationID);
  const entered = state.j?.[String(g)];
  if (entered !== undefined && step < entered) return NEVER;
  const groupID = groupIDFor(conversationID, g);
  const staging = state.s !== undefined && state.s.g === g && state.s.k !== "change";
  if (staging || !(await kg.engine.HasGroup(groupID))) return g < (state.g ?? 0) ? NEVER : NOT_HELD;
  return (await kg.epoch(groupID)) < step ? BEHIND : HELD;
}

/** Fetches what is needed to open a step; false when the directory failed (try again later). */
export async function fetchFor(
  kg: KeyGroups,
  ctx: Context,
  ref: E2EEGroupRef,
  g: number,
  step: number,
): Promise<boolean> {
  const conversationID = ref.conversationID;
  if (!(await kg.settle(ctx, ref)).ok) return false;
  const key = keyFor(conversationID, g);
  const caughtUp = async () => {
    const caught = await catchUp(kg, ctx, ref, key, step);
    if (caught.ok) return true;
    if (!isCannotFollow(caught.error)) return false;
    dropUnfollowable(kg, conversationID, g);
    return true;
  };
  switch (await reach(kg, conversationID, g, step)) {
    case BEHIND:
      return caughtUp();
    case NOT_HELD: {
      const waiting = await kg.dir.groupWelcomes(ctx, {
        deviceID: kg.self.deviceID,
        conversationIDs: [conversationID],
      });
      if (!waiting.ok) return false;
      for (const view of waiting.value) {
        if (view.conversationID !== conversationID || view.generation !== g || view.fromStep + 1 > step)
          continue;
        if ((await enter(kg, ctx, view)) && !(await caughtUp())) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

/** Brings the copy to the head without changing the group. */
export async function follow(kg: KeyGroups, ctx: Context, ref: E2EEGroupRef): Promise<Result<undefined>> {
  const settled = await kg.settle(ctx, ref);
  if (!settled.ok) return settled;
  for (let attempt = 0; attempt < SEAL_ATTEMPTS; attempt++) {
    if (attempt > 0) await kg.pause(ctx, attempt);
    const head = await kg.dir.groupHead(ctx, ref);
    if (!head.ok) return head;
    kg.heardHead(head.value);
    // A replayed past is reported and not followed; the copy held stays.
    if (await kg.olderThanHeld(ctx, ref.conversationID, head.value)) return ok(undefined);
    if (!head.value.exists || head.value.dead) return ok(undefined);
    const reached = await reachHead(kg, ctx, ref, head.value);
    if (!reached.ok) return reached;
    if (!reached.value) continue;
    // A fork seen earlier, or now, is left: the next attempt enters again from the head.
    if (await leaveForks(kg, ctx, ref)) continue;
    if (head.value.add.length === 0 && head.value.remove.length === 0)
      kg.sawHead(ref.conversationID, head.value.generation, head.value.step);
    return ok(undefined);
  }
  return { ok: false, error: ImError.plain(SYNCING_TEXT) };
}

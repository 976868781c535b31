// A group's life as its members see it. The notices of its changes (created, renamed, a member removed,
// dismissed, ...) may come in the group's own conversation, where they are stored as its lines in order
// with its messages; there they raise the same events as in a notification stream, once each, when they
// first arrive. A dismissed group is no longer among the joined groups and takes no message, nor does a
// group the user left or was removed from, while its conversation keeps its history.
import type { Context } from "../connection/context.ts";
import { ImError } from "../connection/errors.ts";
import type { LocalMessage } from "./convert.ts";
import type { Db } from "./db.ts";
import type { GroupSync } from "./groupSync.ts";
import type { Arrival } from "./store/deps.ts";

/** The group `status` of a dismissed group. */
export const GROUP_DISMISSED = 2;
/** The IM server's code for a group that was dismissed. */
export const ErrGroupDismissed = 1206;
export const GROUP_DISMISSED_TEXT = "the group was dismissed: it takes no more messages";

/** Whether a notice's content type is one of a group's (1500 to 1599). */
export const isGroupNotice = (contentType: number) => contentType >= 1500 && contentType < 1600;

/** The joined groups a member lists: every one but the dismissed. */
export function listedGroups<T extends { status?: unknown }>(groups: T[]): T[] {
  return groups.filter((group) => Number(group.status ?? 0) !== GROUP_DISMISSED);
}

/**
 * The group notices among the new rows of a message conversation whose events are due: not those of a
 * history pull (a past that was announced when it happened).
 */
export function noticesToAnnounce(rows: LocalMessage[], arrival: Arrival): LocalMessage[] {
  if (arrival === "history") return [];
  return rows.filter((row) => isGroupNotice(row.contentType));
}

/** The IM server's code for a sender who is not a member of the group. */
export const ErrNotInGroup = 1205;
export const NOT_IN_GROUP_TEXT = "not a member of this group: it takes no message from this user";

/** The IM server's code for a sender the group takes no message from (a channel's plain member). */
export const ErrNoPermission = 1002;

/**
 * Whether the server refused a message to a group because the group takes none from this user (not a
 * member, the group dismissed, or posting kept to its admins): no resend changes that, so nothing of the
 * message is kept, as when this device's own records refuse it.
 */
export const shutsOutSender = (error: ImError): boolean =>
  error.code === ErrNoPermission || error.code === ErrNotInGroup || error.code === ErrGroupDismissed;

/**
 * Refuses a message to a group that takes none from this user, before anything of it is stored, sealed or
 * sent: one the local records know as dismissed, and one they no longer hold once brought to the server's
 * joined list (the user left it or was removed). Records that cannot be read, or a sync that fails, leave
 * the answer to the server (and to the send's own steps, which meet the same failure).
 */
export async function refuseClosedGroup(
  ctx: Context,
  db: Db,
  groups: Pick<GroupSync, "sync">,
  groupID: string,
): Promise<ImError | undefined> {
  const read = () => db.find<{ status?: unknown }>("getGroupInfoByGroupID", groupID);
  let found = await read();
  if (found.ok && !found.value) {
    if (await groups.sync(ctx, groupID)) return undefined;
    found = await read();
  }
  if (!found.ok) return undefined;
  if (!found.value) return new ImError(ErrNotInGroup, NOT_IN_GROUP_TEXT);
  if (Number(found.value.status ?? 0) === GROUP_DISMISSED)
    return new ImError(ErrGroupDismissed, GROUP_DISMISSED_TEXT);
  return undefined;
}

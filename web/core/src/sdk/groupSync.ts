// The joined groups and their members, kept in the local tables by the ordinary group sync: all of
// them at login, one group when a notification or the group's own write changed it. Readers take the
// local records instead of asking the server on every call.
import { anyRecord, type ApiPost } from "../connection/api.ts";
import type { Clock } from "../connection/clock.ts";
import type { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import { newOperationID } from "../connection/longConn.ts";
import type { Db } from "./db.ts";
import { EVERYTHING } from "./operations/kit.ts";

type Row = Record<string, unknown>;

export interface LocalGroup {
  ownerUserID: string;
  ex: string;
}

export interface LocalMember {
  userID: string;
  joinTime: number;
}

export interface GroupSyncDeps {
  api: ApiPost;
  db: Db;
  clock: Clock;
  log: Logger;
  loginUserID: string;
}

const groupRow = (info: Row): Row => ({ ...info, name: info.groupName ?? info.name ?? "" });
const memberRow = (member: Row): Row => ({ ...member, userGroupFaceURL: member.faceURL ?? "" });

export class GroupSync {
  // Syncs run one after another; calls made while one waits to start share it.
  private tail: Promise<unknown> = Promise.resolve();
  private waiting = new Map<string, Promise<ImError | undefined>>();

  constructor(private readonly deps: GroupSyncDeps) {}

  /** Brings the local records of every joined group (or of the given one) to the server's. */
  sync(ctx: Context, groupID?: string): Promise<ImError | undefined> {
    const key = groupID ?? "";
    const queued = this.waiting.get(key);
    if (queued) return queued;
    const run = this.tail.then(() => {
      this.waiting.delete(key);
      return this.run(ctx, groupID);
    });
    this.waiting.set(key, run);
    this.tail = run;
    return run;
  }

  /** The local group record; a group not stored yet is synced once before the answer. */
  async group(ctx: Context, groupID: string): Promise<Result<LocalGroup>> {
    let found = await this.deps.db.find<Row>("getGroupInfoByGroupID", groupID);
    if (found.ok && !found.value) {
      await this.sync(ctx, groupID);
      found = await this.deps.db.find<Row>("getGroupInfoByGroupID", groupID);
    }
    if (!found.ok) return found;
    if (!found.value) return { ok: false, error: ImError.plain(`group ${groupID} not found`) };
    return {
      ok: true,
      value: { ownerUserID: String(found.value.ownerUserID ?? ""), ex: String(found.value.ex ?? "") },
    };
  }

  /** The group's local member list, in the table's order. */
  async members(groupID: string): Promise<Result<LocalMember[]>> {
    const listed = await this.deps.db.call<Row[]>("getGroupMemberListByGroupID", groupID);
    if (!listed.ok) return listed;
    return {
      ok: true,
      value: (listed.value ?? []).map((member) => ({
        userID: String(member.userID ?? ""),
        joinTime: Number(member.joinTime ?? 0),
      })),
    };
  }

  /** Writes the group's ex on the server, then syncs the group so its local record carries it. */
  async setGroupEx(ctx: Context, groupID: string, ex: string): Promise<ImError | undefined> {
    const answer = await this.ask(ctx, "/group/set_group_info_ex", { groupID, ex });
    if (!answer.ok) return answer.error;
    await this.sync(ctx, groupID);
    return undefined;
  }

  private async ask(ctx: Context, path: string, body: unknown): Promise<Result<Row | undefined>> {
    // Background work carries no operation id; the server refuses a request without one.
    if (ctx.operationID !== "") return this.deps.api(ctx, path, body, anyRecord);
    const [opCtx, release] = ctx.withOperationID(newOperationID(this.deps.clock));
    try {
      return await this.deps.api(opCtx, path, body, anyRecord);
    } finally {
      release();
    }
  }

  private async run(ctx: Context, groupID: string | undefined): Promise<ImError | undefined> {
    const error = await this.replace(ctx, groupID);
    if (error)
      this.deps.log.warn(ctx.operationID, "group sync failed", { groupID: groupID ?? "", error: error.text });
    return error;
  }

  private async replace(ctx: Context, groupID: string | undefined): Promise<ImError | undefined> {
    const { db, loginUserID } = this.deps;
    // The joined list also tells a group this user left or was removed from.
    const listed = await this.ask(ctx, "/group/get_joined_group_list", {
      fromUserID: loginUserID,
      pagination: EVERYTHING,
    });
    if (!listed.ok) return listed.error;
    const groups = ((listed.value?.groups ?? []) as Row[]).filter(
      (group) =>
        typeof group.groupID === "string" &&
        group.groupID !== "" &&
        (groupID === undefined || group.groupID === groupID),
    );
    const writes: string[][] = [];
    const kept = new Set<string>();
    for (const group of groups) {
      const id = String(group.groupID);
      const members = await this.ask(ctx, "/group/get_group_member_list", {
        groupID: id,
        filter: 0,
        pagination: EVERYTHING,
      });
      // A failed read changes nothing: the records stay as the last sync left them.
      if (!members.ok) return members.error;
      const list = (members.value?.members ?? []) as Row[];
      writes.push(["deleteGroup", id], ["deleteGroupAllMembers", id]);
      // A group that no longer lists this user leaves the local tables.
      if (!list.some((member) => member.userID === loginUserID)) continue;
      kept.add(id);
      writes.push(["insertGroup", JSON.stringify(groupRow(group))]);
      writes.push(["batchInsertGroupMember", JSON.stringify(list.map(memberRow))]);
    }
    if (groupID === undefined) {
      // Groups left or dismissed meanwhile.
      const local = await db.call<Row[]>("getJoinedGroupList");
      if (!local.ok) return local.error;
      for (const group of local.value ?? []) {
        const id = String(group.groupID ?? "");
        if (!kept.has(id)) writes.push(["deleteGroup", id], ["deleteGroupAllMembers", id]);
      }
    } else if (!kept.has(groupID)) writes.push(["deleteGroup", groupID], ["deleteGroupAllMembers", groupID]);
    if (writes.length === 0) return undefined;
    const written = await db.call("runInTransaction", writes);
    return written.ok ? undefined : written.error;
  }
}

// Group exports: the server holds the groups; these ask it and pass its answers on.
import type { Context } from "../../connection/context.ts";
import { listedGroups } from "../groupLife.ts";
import type { Session } from "../session.ts";
import { parseJson } from "../messaging.ts";
import {
  type Args,
  EVERYTHING,
  json,
  keywordSearch,
  type Kit,
  type Operation,
  type Operations,
  pageOf,
  record,
  type Row,
  text,
} from "./kit.ts";

export function groupOperations({ core, session, rest, done, ask }: Kit): Operations {
  // A dismissed group stays in the server's list (with its status); it is no longer one of the user's.
  const joinedGroups = async (ctx: Context, s: Session) =>
    listedGroups(
      ((await ask(ctx, s, "/group/get_joined_group_list", { fromUserID: s.userID, pagination: EVERYTHING }))
        .groups ?? []) as Row[],
    );
  const memberPage = (args: Args) => ({
    groupID: text(args[0], "group id"),
    filter: Number(args[1] ?? 0),
    pagination: {
      pageNumber: Math.floor(Number(args[2] ?? 0) / Math.max(Number(args[3] ?? 0), 1)) + 1,
      showNumber: Number(args[3] ?? 0),
    },
  });
  // A change of the group's members, owner or state made here answers once the local records hold it: the
  // caller's next send seals for the members it just changed (or is refused by a group it just left or
  // dismissed), where the server's notice may come later.
  const thenSynced =
    (change: Operation): Operation =>
    async (ctx, args) => {
      const answer = await change(ctx, args);
      const failed = await session().groups.sync(ctx, text(args[0], "group id"));
      if (failed)
        core.deps.log.warn(ctx.operationID, "group sync after a change failed", { error: failed.text });
      return answer;
    };
  // Accepting and refusing an application differ only in the result sent.
  const answerApplication = (handleResult: number) =>
    done("/group/group_application_response", ([groupID, fromUserID, handledMsg]) => ({
      groupID: text(groupID, "group id"),
      fromUserID: text(fromUserID, "applicant"),
      handledMsg: String(handledMsg ?? ""),
      handleResult,
    }));

  return {
    createGroup: rest(
      "/group/create_group",
      ([req]) => record(req, "group request"),
      (data) => json(data.groupInfo ?? data),
    ),
    getSpecifiedGroupsInfo: rest(
      "/group/get_groups_info",
      ([ids]) => ({ groupIDs: parseJson(ids, "group ids") }),
      (data) => json(data.groupInfos ?? []),
    ),
    joinGroup: done("/group/join_group", ([groupID, reqMessage, joinSource, ex]) => ({
      groupID: text(groupID, "group id"),
      reqMessage: String(reqMessage ?? ""),
      joinSource: Number(joinSource ?? 0),
      ex: String(ex ?? ""),
    })),
    quitGroup: thenSynced(done("/group/quit_group", ([groupID]) => ({ groupID: text(groupID, "group id") }))),
    dismissGroup: thenSynced(
      done("/group/dismiss_group", ([groupID]) => ({ groupID: text(groupID, "group id") })),
    ),
    changeGroupMute: async (ctx, [groupID, mute]) =>
      done(mute === true ? "/group/mute_group" : "/group/cancel_mute_group", () => ({
        groupID: text(groupID, "group id"),
      }))(ctx, []),
    changeGroupMemberMute: async (ctx, [groupID, userID, seconds]) =>
      done(Number(seconds) > 0 ? "/group/mute_group_member" : "/group/cancel_mute_group_member", () => ({
        groupID: text(groupID, "group id"),
        userID: text(userID, "user id"),
        mutedSeconds: Number(seconds),
      }))(ctx, []),
    setGroupMemberInfo: done("/group/set_group_member_info", ([info]) => ({
      members: [record(info, "member info")],
    })),
    getJoinedGroupList: async (ctx) => json(await joinedGroups(ctx, session())),
    getJoinedGroupListPage: async (ctx, [offset, count]) =>
      json(pageOf(await joinedGroups(ctx, session()), offset, count)),
    searchGroups: async (ctx, [param]) => {
      const { search, matches } = keywordSearch(param);
      const groups = await joinedGroups(ctx, session());
      return json(
        groups.filter((group) =>
          matches(
            search.isSearchGroupName !== false ? group.groupName : "",
            search.isSearchGroupID === true ? group.groupID : "",
          ),
        ),
      );
    },
    setGroupInfo: done("/group/set_group_info_ex", ([info]) => record(info, "group info")),
    getGroupMemberList: rest("/group/get_group_member_list", memberPage, (data) => json(data.members ?? [])),
    getSpecifiedGroupMembersInfo: rest(
      "/group/get_group_members_info",
      ([groupID, ids]) => ({ groupID: text(groupID, "group id"), userIDs: parseJson(ids, "user ids") }),
      (data) => json(data.members ?? []),
    ),
    kickGroupMember: thenSynced(
      done("/group/kick_group", ([groupID, reason, ids]) => ({
        groupID: text(groupID, "group id"),
        reason: String(reason ?? ""),
        kickedUserIDs: parseJson(ids, "user ids"),
      })),
    ),
    inviteUserToGroup: thenSynced(
      done("/group/invite_user_to_group", ([groupID, reason, ids]) => ({
        groupID: text(groupID, "group id"),
        reason: String(reason ?? ""),
        invitedUserIDs: parseJson(ids, "user ids"),
      })),
    ),
    transferGroupOwner: thenSynced(
      done("/group/transfer_group", ([groupID, newOwner], s) => ({
        groupID: text(groupID, "group id"),
        oldOwnerUserID: s.userID,
        newOwnerUserID: text(newOwner, "new owner"),
      })),
    ),
    getGroupApplicationListAsRecipient: rest(
      "/group/get_recv_group_applicationList",
      ([req], s) => ({ ...record(req ?? "{}", "request"), fromUserID: s.userID }),
      (data) => json(data.groupRequests ?? []),
    ),
    getGroupApplicationListAsApplicant: rest(
      "/group/get_user_req_group_applicationList",
      ([req], s) => ({ ...record(req ?? "{}", "request"), userID: s.userID }),
      (data) => json(data.groupRequests ?? []),
    ),
    acceptGroupApplication: answerApplication(1),
    refuseGroupApplication: answerApplication(-1),
    getGroupMemberOwnerAndAdmin: async (ctx, [groupID]) => {
      const members = await allMembers(ctx, session(), text(groupID, "group id"));
      return json(members.filter((member) => Number(member.roleLevel) >= 60));
    },
    searchGroupMembers: async (ctx, [param]) => {
      const { search, matches } = keywordSearch(param);
      const members = await allMembers(ctx, session(), String(search.groupID ?? ""));
      const found = members.filter((member) =>
        matches(
          search.isSearchMemberNickname !== false ? member.nickname : "",
          search.isSearchUserID === true ? member.userID : "",
        ),
      );
      return json(pageOf(found, search.offset, Number(search.count ?? 0) || found.length));
    },
    getUsersInGroup: async (ctx, [groupID, ids]) => {
      const members = new Set(
        (await allMembers(ctx, session(), text(groupID, "group id"))).map((member) => member.userID),
      );
      return json(parseJson<string[]>(ids, "user ids").filter((id) => members.has(id)));
    },
    isJoinGroup: async (ctx, [groupID]) =>
      (await joinedGroups(ctx, session())).some((group) => group.groupID === groupID),
    getGroupApplicationUnhandledCount: rest(
      "/group/get_group_application_unhandled_count",
      (_args, s) => ({ userID: s.userID, time: 0 }),
      (data) => Number(data.count ?? 0),
    ),
  };

  async function allMembers(ctx: Context, s: Session, groupID: string): Promise<Row[]> {
    const data = await ask(ctx, s, "/group/get_group_member_list", {
      groupID,
      filter: 0,
      pagination: EVERYTHING,
    });
    return (data.members as Row[] | undefined) ?? [];
  }
}

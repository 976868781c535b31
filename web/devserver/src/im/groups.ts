// `/group/`: groups, members and join requests; every change is told to the members as a
// notification.
import { randomInt } from "node:crypto";
import { actingFor } from "./access.ts";
import { fullIDs, incremental } from "./incremental.ts";
import { ImError, type Messaging } from "./messaging.ts";
import { bool, given, num, nums, obj, page, requireArg, str, strs, type Caller, type Rest } from "./rest.ts";
import type { ImGroupsSeam } from "../server.ts";
import { groupConversationID, mapOf, SessionGroup, type ImState, type Json } from "./state.ts";

const Owner = 100;
const Admin = 60;
const Ordinary = 20;
const Dismissed = 2;
const Muted = 3;
// needVerification: anyone may join without approval.
const JoinDirectly = 2;
// The notices of a group's life that its members see as lines of the group's thread: they go into the
// group's conversation, in order with its messages. Join requests and their answers, and changes of a
// member's own settings, stay in the group's notification stream; so does all of a channel's life (its
// thread holds its posts only, and a channel deleted or left is removed from the device at once).
const THREAD_NOTICES = new Set([
  1501, 1502, 1504, 1507, 1508, 1509, 1510, 1511, 1512, 1513, 1514, 1515, 1519, 1520,
]);

interface GroupInfo {
  groupID: string;
  groupName: string;
  notification: string;
  introduction: string;
  faceURL: string;
  ownerUserID: string;
  createTime: number;
  memberCount: number;
  ex: string;
  status: number;
  creatorUserID: string;
  groupType: number;
  needVerification: number;
  lookMemberInfo: number;
  applyMemberFriend: number;
  notificationUpdateTime: number;
  notificationUserID: string;
}

interface Member {
  groupID: string;
  userID: string;
  roleLevel: number;
  joinTime: number;
  nickname: string;
  faceURL: string;
  appMangerLevel: number;
  joinSource: number;
  operatorUserID: string;
  ex: string;
  muteEndTime: number;
  inviterUserID: string;
}

interface JoinRequest {
  userID: string;
  groupID: string;
  handleResult: number;
  reqMsg: string;
  handleMsg: string;
  reqTime: number;
  handleUserID: string;
  handleTime: number;
  ex: string;
  joinSource: number;
  inviterUserID: string;
}

// A channel's group carries {"zelquin_type":"channel"} in its ex.
function isChannel(ex: string): boolean {
  try {
    return (JSON.parse(ex) as { zelquin_type?: unknown } | null)?.zelquin_type === "channel";
  } catch {
    return false;
  }
}

export class Groups {
  private readonly groups = new Map<string, GroupInfo>();
  private readonly members = new Map<string, Map<string, Member>>();
  private readonly requests: JoinRequest[] = [];

  constructor(private readonly state: ImState) {}

  // A channel's posts come from its owner and admins only.
  mayPost(groupID: string, userID: string): boolean {
    const group = this.groups.get(groupID);
    return !isChannel(group?.ex ?? "") || (this.membersOf(groupID).get(userID)?.roleLevel ?? 0) >= Admin;
  }

  has(groupID: string): boolean {
    return this.groups.has(groupID);
  }

  dismissed(groupID: string): boolean {
    return this.groups.get(groupID)?.status === Dismissed;
  }

  memberIDs(groupID: string): string[] {
    return [...(this.members.get(groupID)?.keys() ?? [])];
  }

  private group(groupID: string): GroupInfo {
    const group = this.groups.get(groupID);
    if (!group) throw new ImError(1004, "RecordNotFoundError");
    return group;
  }

  private membersOf(groupID: string): Map<string, Member> {
    return mapOf(this.members, groupID);
  }

  private info(groupID: string): GroupInfo {
    const group = this.group(groupID);
    group.memberCount = this.membersOf(groupID).size;
    return { ...group };
  }

  // What a non-member may see of a group: enough to find it and ask to join.
  private publicInfo(groupID: string): Partial<GroupInfo> {
    const info = this.info(groupID);
    const shown = [
      "groupID",
      "groupName",
      "introduction",
      "faceURL",
      "ownerUserID",
      "createTime",
      "memberCount",
      "status",
      "groupType",
      "needVerification",
    ] as const;
    return Object.fromEntries(shown.map((key) => [key, info[key]]));
  }

  private member(groupID: string, userID: string): Member {
    const member = this.membersOf(groupID).get(userID);
    if (!member) throw new ImError(1205, "NotInGroupYetError");
    return member;
  }

  // The owner and the admins.
  private managerIDs(groupID: string): string[] {
    return [...this.membersOf(groupID).values()].filter((m) => m.roleLevel >= Admin).map((m) => m.userID);
  }

  private requireRole(caller: Caller, groupID: string, least: number): Member {
    const member = this.member(groupID, caller.userID);
    if (member.roleLevel < least) throw new ImError(1002, "NoPermissionError");
    return member;
  }

  private join(
    groupID: string,
    userID: string,
    roleLevel: number,
    joinSource: number,
    operator: string,
    inviter = "",
  ): Member {
    const user = this.state.user(userID);
    const member: Member = {
      groupID,
      userID,
      roleLevel,
      joinTime: Date.now(),
      nickname: user.nickname,
      faceURL: user.faceURL,
      appMangerLevel: user.appMangerLevel,
      joinSource,
      operatorUserID: operator,
      ex: "",
      muteEndTime: 0,
      inviterUserID: inviter,
    };
    this.membersOf(groupID).set(userID, member);
    this.state.ensureConversation(userID, groupConversationID(groupID), {
      sessionType: SessionGroup,
      groupID,
    } as Parameters<ImState["ensureConversation"]>[2]);
    this.state.versions.bump(`joinGroups:${userID}`);
    return member;
  }

  private leave(groupID: string, userID: string): Member | undefined {
    const member = this.membersOf(groupID).get(userID);
    if (member) {
      this.membersOf(groupID).delete(userID);
      this.state.versions.bump(`joinGroups:${userID}`);
    }
    return member;
  }

  // The member-list version after a change, as the tips carry it.
  private changed(groupID: string): Json {
    return {
      groupMemberVersion: this.state.versions.bump(`members:${groupID}`),
      groupMemberVersionID: this.state.versions.versionID,
    };
  }

  private renderRequest(request: JoinRequest): Json {
    const user = this.state.user(request.userID);
    const { userID, groupID, ...rest } = request;
    return {
      userInfo: { userID, nickname: user.nickname, faceURL: user.faceURL, ex: user.ex },
      groupInfo: this.groups.has(groupID) ? this.info(groupID) : { groupID },
      ...rest,
    };
  }

  // Installs the routes and answers what the groups lend to the rest of the devserver.
  install(rest: Rest, messaging: Messaging): ImGroupsSeam {
    const tell = (op: string, groupID: string, contentType: number, tips: Json, extra: string[] = []) =>
      messaging.notify(op, contentType, tips, {
        userIDs: [...this.memberIDs(groupID), ...extra],
        groupID,
        ...(THREAD_NOTICES.has(contentType) && !isChannel(this.group(groupID).ex)
          ? { inConversation: groupConversationID(groupID) }
          : {}),
      });
    const opUser = (groupID: string, userID: string) =>
      this.membersOf(groupID).get(userID) ?? { groupID, userID };
    // A member who joined by request: in, and the group hears of it.
    const enter = (
      groupID: string,
      userID: string,
      joinSource: number,
      operator: string,
      inviter: string,
    ) => {
      const entrant = this.join(groupID, userID, Ordinary, joinSource, operator, inviter);
      tell(operator, groupID, 1510, {
        group: this.info(groupID),
        entrantUser: entrant,
        operationTime: Date.now(),
        ...this.changed(groupID),
      });
    };

    const createGroup = (caller: Caller, body: Json) => {
      const requested = obj(body, "groupInfo");
      const groupID = str(requested, "groupID") || String(randomInt(1_000_000_000, 9_999_999_999));
      if (this.groups.has(groupID)) throw new ImError(1001, "ArgsError: group id exists");
      // The owner is the caller; a body naming someone else is refused.
      const owner = actingFor(caller, body, "ownerUserID");
      const now = Date.now();
      this.groups.set(groupID, {
        groupID,
        groupName: str(requested, "groupName"),
        notification: str(requested, "notification"),
        introduction: str(requested, "introduction"),
        faceURL: str(requested, "faceURL"),
        ownerUserID: owner,
        createTime: now,
        memberCount: 0,
        ex: str(requested, "ex"),
        status: 0,
        creatorUserID: caller.userID,
        groupType: 2,
        needVerification: num(requested, "needVerification"),
        lookMemberInfo: num(requested, "lookMemberInfo"),
        applyMemberFriend: num(requested, "applyMemberFriend"),
        notificationUpdateTime: 0,
        notificationUserID: "",
      });
      this.join(groupID, owner, Owner, 1, caller.userID);
      for (const id of strs(body, "adminUserIDs"))
        if (id !== owner) this.join(groupID, id, Admin, 2, caller.userID, caller.userID);
      for (const id of strs(body, "memberUserIDs")) {
        if (!this.membersOf(groupID).has(id))
          this.join(groupID, id, Ordinary, 2, caller.userID, caller.userID);
      }
      tell(caller.userID, groupID, 1501, {
        group: this.info(groupID),
        opUser: opUser(groupID, caller.userID),
        memberList: [...this.membersOf(groupID).values()],
        operationTime: now,
        groupOwnerUser: opUser(groupID, owner),
        ...this.changed(groupID),
      });
      return { groupInfo: this.info(groupID) };
    };
    rest.on("/group/create_group", createGroup);

    const setGroupInfo = (caller: Caller, body: Json) => {
      const groupID = str(body, "groupID");
      this.requireRole(caller, groupID, Admin);
      const group = this.group(groupID);
      const texts = ["groupName", "notification", "introduction", "faceURL", "ex"] as const;
      const numbers = ["needVerification", "lookMemberInfo", "applyMemberFriend"] as const;
      const changedKeys: string[] = [];
      for (const key of texts) {
        const value = given<string>(body, key);
        if (value === undefined) continue;
        group[key] = value;
        changedKeys.push(key);
      }
      for (const key of numbers) {
        const value = given<number>(body, key);
        if (value === undefined) continue;
        group[key] = value;
        changedKeys.push(key);
      }
      if (changedKeys.includes("notification")) {
        group.notificationUpdateTime = Date.now();
        group.notificationUserID = caller.userID;
      }
      const tips = {
        opUser: opUser(groupID, caller.userID),
        group: this.info(groupID),
        ...this.changed(groupID),
      };
      const only = (key: string) => changedKeys.length === 1 && changedKeys[0] === key;
      tell(caller.userID, groupID, only("groupName") ? 1520 : only("notification") ? 1519 : 1502, tips);
      return {};
    };
    rest.on("/group/set_group_info_ex", setGroupInfo);

    rest.on("/group/join_group", (caller, body) => {
      const groupID = str(body, "groupID");
      const group = this.group(groupID);
      if (group.status === Dismissed) throw new ImError(1206, "DismissedAlreadyError");
      if (this.membersOf(groupID).has(caller.userID)) throw new ImError(1001, "ArgsError: already a member");
      const joinSource = num(body, "joinSource") || 3;
      if (group.needVerification === JoinDirectly) {
        enter(groupID, caller.userID, joinSource, caller.userID, str(body, "inviterUserID"));
        return {};
      }
      const request: JoinRequest = {
        userID: caller.userID,
        groupID,
        handleResult: 0,
        reqMsg: str(body, "reqMessage"),
        handleMsg: "",
        reqTime: Date.now(),
        handleUserID: "",
        handleTime: 0,
        ex: str(body, "ex"),
        joinSource,
        inviterUserID: str(body, "inviterUserID"),
      };
      this.requests.push(request);
      const managers = this.managerIDs(groupID);
      const applicant = this.state.user(caller.userID);
      messaging.notify(
        caller.userID,
        1503,
        {
          group: this.info(groupID),
          applicant: {
            userID: applicant.userID,
            nickname: applicant.nickname,
            faceURL: applicant.faceURL,
            ex: applicant.ex,
          },
          reqMsg: request.reqMsg,
          request: this.renderRequest(request),
        },
        { userIDs: [...managers, caller.userID], groupID },
      );
      return {};
    });

    rest.on("/group/group_application_response", (caller, body) => {
      const groupID = str(body, "groupID");
      const applicant = str(body, "fromUserID");
      this.requireRole(caller, groupID, Admin);
      const request = this.requests.find(
        (r) => r.groupID === groupID && r.userID === applicant && r.handleResult === 0,
      );
      if (!request) throw new ImError(1004, "RecordNotFoundError");
      const accepted = num(body, "handleResult") === 1;
      Object.assign(request, {
        handleResult: accepted ? 1 : -1,
        handleMsg: str(body, "handledMsg"),
        handleUserID: caller.userID,
        handleTime: Date.now(),
      });
      const managers = this.managerIDs(groupID);
      const tips = {
        group: this.info(groupID),
        opUser: opUser(groupID, caller.userID),
        handleMsg: request.handleMsg,
        request: this.renderRequest(request),
      };
      const contentType = accepted ? 1505 : 1506;
      messaging.notify(
        caller.userID,
        contentType,
        { ...tips, receiverAs: 0 },
        { userIDs: [applicant], groupID },
      );
      messaging.notify(
        caller.userID,
        contentType,
        { ...tips, receiverAs: 1 },
        { userIDs: managers, groupID },
      );
      if (accepted) {
        enter(groupID, applicant, request.joinSource, caller.userID, request.inviterUserID);
      }
      return {};
    });

    const quitGroup = (caller: Caller, body: Json) => {
      const groupID = str(body, "groupID");
      const member = this.member(groupID, str(body, "userID") || caller.userID);
      if (member.userID !== caller.userID) throw new ImError(1002, "NoPermissionError");
      if (member.roleLevel === Owner) throw new ImError(1001, "ArgsError: the owner cannot quit");
      this.leave(groupID, member.userID);
      tell(
        caller.userID,
        groupID,
        1504,
        { group: this.info(groupID), quitUser: member, operationTime: Date.now(), ...this.changed(groupID) },
        [member.userID],
      );
      return {};
    };
    rest.on("/group/quit_group", quitGroup);

    const dismissGroup = (caller: Caller, body: Json) => {
      const groupID = str(body, "groupID");
      this.requireRole(caller, groupID, Owner);
      const group = this.group(groupID);
      group.status = Dismissed;
      const everyone = this.memberIDs(groupID);
      tell(caller.userID, groupID, 1511, {
        group: this.info(groupID),
        opUser: opUser(groupID, caller.userID),
        operationTime: Date.now(),
      });
      if (bool(body, "deleteMember")) for (const id of everyone) this.leave(groupID, id);
      return {};
    };
    rest.on("/group/dismiss_group", dismissGroup);

    rest.on("/group/kick_group", (caller, body) => {
      const groupID = str(body, "groupID");
      const operator = this.requireRole(caller, groupID, Admin);
      const kicked: Member[] = [];
      for (const id of strs(body, "kickedUserIDs")) {
        const member = this.membersOf(groupID).get(id);
        if (!member || member.roleLevel >= operator.roleLevel) continue;
        kicked.push(member);
        this.leave(groupID, id);
      }
      requireArg(kicked.length > 0, "nobody to kick");
      tell(
        caller.userID,
        groupID,
        1508,
        {
          group: this.info(groupID),
          opUser: operator,
          kickedUserList: kicked,
          operationTime: Date.now(),
          ...this.changed(groupID),
        },
        kicked.map((m) => m.userID),
      );
      return {};
    });

    rest.on("/group/invite_user_to_group", (caller, body) => {
      const groupID = str(body, "groupID");
      const inviter = this.member(groupID, caller.userID);
      const invited: Member[] = [];
      for (const id of strs(body, "invitedUserIDs")) {
        if (this.membersOf(groupID).has(id)) continue;
        this.state.user(id);
        invited.push(this.join(groupID, id, Ordinary, 2, caller.userID, caller.userID));
      }
      requireArg(invited.length > 0, "nobody to invite");
      tell(caller.userID, groupID, 1509, {
        group: this.info(groupID),
        opUser: inviter,
        invitedUserList: invited,
        operationTime: Date.now(),
        ...this.changed(groupID),
        inviterUser: inviter,
      });
      return {};
    });

    rest.on("/group/transfer_group", (caller, body) => {
      const groupID = str(body, "groupID");
      const oldOwner = this.requireRole(caller, groupID, Owner);
      const newOwner = this.member(groupID, str(body, "newOwnerUserID"));
      oldOwner.roleLevel = Ordinary;
      newOwner.roleLevel = Owner;
      this.group(groupID).ownerUserID = newOwner.userID;
      tell(caller.userID, groupID, 1507, {
        group: this.info(groupID),
        opUser: oldOwner,
        newGroupOwner: newOwner,
        oldGroupOwner: oldOwner.userID,
        operationTime: Date.now(),
        oldGroupOwnerInfo: oldOwner,
        ...this.changed(groupID),
      });
      return {};
    });

    const muteGroup = (path: string, status: number, contentType: number) =>
      rest.on(path, (caller, body) => {
        const groupID = str(body, "groupID");
        const operator = this.requireRole(caller, groupID, Admin);
        this.group(groupID).status = status;
        tell(caller.userID, groupID, contentType, {
          group: this.info(groupID),
          opUser: operator,
          operationTime: Date.now(),
          ...this.changed(groupID),
        });
        return {};
      });
    muteGroup("/group/mute_group", Muted, 1514);
    muteGroup("/group/cancel_mute_group", 0, 1515);

    const muteMember = (path: string, contentType: number, seconds: (body: Json) => number) =>
      rest.on(path, (caller, body) => {
        const groupID = str(body, "groupID");
        const operator = this.requireRole(caller, groupID, Admin);
        const member = this.member(groupID, str(body, "userID"));
        const mutedSeconds = seconds(body);
        member.muteEndTime = mutedSeconds > 0 ? Date.now() + mutedSeconds * 1000 : 0;
        tell(caller.userID, groupID, contentType, {
          group: this.info(groupID),
          opUser: operator,
          operationTime: Date.now(),
          mutedUser: member,
          ...(mutedSeconds > 0 ? { mutedSeconds } : {}),
          ...this.changed(groupID),
        });
        return {};
      });
    muteMember("/group/mute_group_member", 1512, (body) => num(body, "mutedSeconds"));
    muteMember("/group/cancel_mute_group_member", 1513, () => 0);

    rest.on("/group/set_group_member_info", (caller, body) => {
      const list = Array.isArray(body.members) ? (body.members as Json[]) : [];
      for (const change of list) {
        const groupID = str(change, "groupID");
        const member = this.member(groupID, str(change, "userID"));
        const roleLevel = given<number>(change, "roleLevel");
        if (member.userID !== caller.userID || roleLevel !== undefined)
          this.requireRole(caller, groupID, roleLevel === undefined ? Admin : Owner);
        for (const key of ["nickname", "faceURL", "ex"] as const) {
          const value = given<string>(change, key);
          if (value !== undefined) member[key] = value;
        }
        if (roleLevel !== undefined) member.roleLevel = roleLevel;
        const contentType = roleLevel === Admin ? 1517 : roleLevel === Ordinary ? 1518 : 1516;
        tell(caller.userID, groupID, contentType, {
          group: this.info(groupID),
          opUser: opUser(groupID, caller.userID),
          operationTime: Date.now(),
          changedUser: member,
          ...this.changed(groupID),
          groupSortVersion: this.state.versions.get(`members:${groupID}`),
        });
      }
      return {};
    });

    // Members read everything about their group; anyone else only what a group shows to those who may ask
    // to join it (every group but a dismissed one).
    rest.on("/group/get_groups_info", (caller, body) => ({
      groupInfos: strs(body, "groupIDs")
        .filter((id) => this.groups.has(id))
        .flatMap((id) => {
          if (this.membersOf(id).has(caller.userID)) return [this.info(id)];
          return this.group(id).status === Dismissed ? [] : [this.publicInfo(id)];
        }),
    }));

    // Member lists answer members only.
    const memberOnly = (caller: Caller, body: Json): string => {
      const groupID = str(body, "groupID");
      this.group(groupID);
      this.member(groupID, caller.userID);
      return groupID;
    };

    rest.on("/group/get_group_members_info", (caller, body) => {
      const map = this.membersOf(memberOnly(caller, body));
      return { members: strs(body, "userIDs").flatMap((id) => (map.has(id) ? [map.get(id)] : [])) };
    });

    rest.on("/group/get_group_member_list", (caller, body) => {
      const groupID = memberOnly(caller, body);
      const filter = num(body, "filter");
      const keyword = str(body, "keyword");
      const roles: Record<number, number[]> = {
        1: [Owner],
        2: [Admin],
        3: [Ordinary],
        4: [Admin, Ordinary],
        5: [Owner, Admin],
      };
      const all = [...this.membersOf(groupID).values()].filter(
        (m) =>
          (roles[filter] === undefined || roles[filter].includes(m.roleLevel)) &&
          (!keyword || m.nickname.includes(keyword) || m.userID.includes(keyword)),
      );
      return { total: all.length, members: page(all, body) };
    });

    const joined = (userID: string) => [...this.groups.keys()].filter((id) => this.membersOf(id).has(userID));

    rest.on("/group/get_joined_group_list", (caller, body) => {
      const all = joined(actingFor(caller, body, "fromUserID")).map((id) => this.info(id));
      return { total: all.length, groups: page(all, body) };
    });

    rest.on("/group/get_full_join_group_ids", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      return fullIDs(this.state.versions, `joinGroups:${user}`, "groupIDs", joined(user));
    });

    rest.on("/group/get_full_group_member_user_ids", (caller, body) => {
      const groupID = memberOnly(caller, body);
      return fullIDs(this.state.versions, `members:${groupID}`, "userIDs", this.memberIDs(groupID));
    });

    rest.on("/group/get_incremental_join_groups", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      const key = `joinGroups:${user}`;
      return incremental(this.state.versions, key, body, () => joined(user).map((id) => this.info(id)), {
        sortVersion: this.state.versions.get(key),
      });
    });

    const incrementalMembers = (caller: Caller, body: Json) => {
      const groupID = memberOnly(caller, body);
      const key = `members:${groupID}`;
      return incremental(this.state.versions, key, body, () => [...this.membersOf(groupID).values()], {
        group: this.info(groupID),
        sortVersion: this.state.versions.get(key),
      });
    };
    rest.on("/group/get_incremental_group_members", (caller, body) => incrementalMembers(caller, body));
    rest.on("/group/get_incremental_group_members_batch", (caller, body) => {
      const list = Array.isArray(body.reqList) ? (body.reqList as Json[]) : [];
      return {
        // Groups the caller is not in are left out rather than failing the whole batch.
        respList: Object.fromEntries(
          list
            .filter((one) => this.membersOf(str(one, "groupID")).has(caller.userID))
            .map((one) => [str(one, "groupID"), incrementalMembers(caller, one)]),
        ),
      };
    });

    const applications = (body: Json, match: (r: JoinRequest) => boolean) => {
      const groupIDs = strs(body, "groupIDs");
      const results = nums(body, "handleResults");
      const all = this.requests
        .filter(
          (r) =>
            match(r) &&
            (groupIDs.length === 0 || groupIDs.includes(r.groupID)) &&
            (results.length === 0 || results.includes(r.handleResult)),
        )
        .sort((a, b) => b.reqTime - a.reqTime)
        .map((r) => this.renderRequest(r));
      return { total: all.length, groupRequests: page(all, body) };
    };
    const manages = (userID: string, groupID: string) =>
      (this.membersOf(groupID).get(userID)?.roleLevel ?? 0) >= Admin;

    rest.on("/group/get_recv_group_applicationList", (caller, body) => {
      const user = actingFor(caller, body, "fromUserID");
      return applications(body, (r) => manages(user, r.groupID));
    });
    rest.on("/group/get_user_req_group_applicationList", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      return applications(body, (r) => r.userID === user);
    });
    rest.on("/group/get_group_application_unhandled_count", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      const since = num(body, "time");
      return {
        count: this.requests.filter(
          (r) => r.handleResult === 0 && r.reqTime > since && manages(user, r.groupID),
        ).length,
      };
    });

    const as = (userID: string): Caller => ({ userID, platformID: 0 });
    return {
      create: (owner, groupName, ex, open) => {
        const groupInfo = { groupName, ex, needVerification: open ? JoinDirectly : 0 };
        return (createGroup(as(owner), { groupInfo }).groupInfo as GroupInfo).groupID;
      },
      rename: (userID, groupID, groupName) => void setGroupInfo(as(userID), { groupID, groupName }),
      dismiss: (userID, groupID) => void dismissGroup(as(userID), { groupID, deleteMember: true }),
      quit: (userID, groupID) => void quitGroup(as(userID), { groupID }),
      roleOf: (groupID, userID) => this.membersOf(groupID).get(userID)?.roleLevel ?? 0,
      memberCount: (groupID) => this.membersOf(groupID).size,
    };
  }
}

// Groups, super groups, members and group requests.
import { OperationFailed } from "../answer.js";
import { TABLES } from "../schema.js";
import { placeholders, type ListOptions } from "../store.js";
import {
  deleteBy,
  flag,
  getBy,
  insertMany,
  insertOne,
  integer,
  likeKeyword,
  listBy,
  listIn,
  noSuch,
  pageOf,
  refs,
  updateOne,
  type Operations,
} from "./common.js";

const t = refs({
  groups: TABLES.groups,
  superGroups: TABLES.superGroups,
  members: TABLES.groupMembers,
  requests: TABLES.groupRequests,
  adminRequests: TABLES.adminGroupRequests,
});

const noGroup = noSuch("group");

/** Member role levels. */
export const RoleLevel = { Owner: 100, Admin: 60, Member: 20 } as const;

/** Member list filters: 0 everyone, 1 owner, 2 admins, 3 plain members, 4 admins and members, 5 owner and admins. */
const ROLE_FILTERS: readonly (readonly number[])[] = [
  [],
  [RoleLevel.Owner],
  [RoleLevel.Admin],
  [RoleLevel.Member],
  [RoleLevel.Admin, RoleLevel.Member],
  [RoleLevel.Owner, RoleLevel.Admin],
];

const MEMBER_ORDER = `"role_level" desc, "join_time" asc`;

/** The condition that keeps members of the given roles; none given keeps everyone. */
const ofRoles = (roles: readonly number[]): ListOptions =>
  roles.length > 0
    ? { condition: `"role_level" in (${placeholders(roles.length)})`, params: [...roles] }
    : {};

export const groupOperations: Operations = {
  insertGroup: insertOne(t.groups),
  updateGroup: updateOne(t.groups, (group) => noGroup(group.groupID)),
  deleteGroup: deleteBy(t.groups, ["group_id"]),
  getJoinedGroupList: listBy(t.groups),
  getJoinedGroupListPage: (store, offset, count) =>
    store.list(t.groups, {}, { orderBy: `"create_time" desc`, ...pageOf(offset, count) }),
  getGroupInfoByGroupID: getBy(t.groups, ["group_id"], noGroup),
  getGroups: listIn(t.groups, "group_id"),

  insertSuperGroup: insertOne(t.superGroups),
  updateSuperGroup: updateOne(t.superGroups, (group) => noGroup(group.groupID)),
  deleteSuperGroup: deleteBy(t.superGroups, ["group_id"]),
  getJoinedSuperGroupList: listBy(t.superGroups),
  getSuperGroupInfoByGroupID: getBy(t.superGroups, ["group_id"], noGroup),

  insertGroupMember: insertOne(t.members),
  batchInsertGroupMember: insertMany(t.members),
  updateGroupMember: updateOne(t.members),
  deleteGroupMember: deleteBy(t.members, ["group_id", "user_id"]),
  deleteGroupAllMembers: deleteBy(t.members, ["group_id"]),
  getGroupMemberInfoByGroupIDUserID: getBy(
    t.members,
    ["group_id", "user_id"],
    (groupID, userID) => `no member ${String(userID)} in group ${String(groupID)}`,
  ),
  getGroupMemberListByGroupID: listBy(t.members, ["group_id"], { orderBy: MEMBER_ORDER }),
  getGroupSomeMemberInfo: (store, groupID, userIDs) =>
    listIn(t.members, "user_id", ["group_id"])(store, userIDs, groupID),
  getGroupMemberOwnerAndAdmin: (store, groupID) =>
    store.list(
      t.members,
      { group_id: groupID },
      { ...ofRoles([RoleLevel.Owner, RoleLevel.Admin]), orderBy: MEMBER_ORDER },
    ),
  async getGroupMemberListSplit(store, groupID, filter, offset, count) {
    const roles = ROLE_FILTERS[integer(filter, "filter")];
    if (roles === undefined) throw new OperationFailed(`unknown member filter ${String(filter)}`);
    return store.list(
      t.members,
      { group_id: groupID },
      {
        ...ofRoles(roles),
        orderBy: MEMBER_ORDER,
        ...pageOf(offset, count),
      },
    );
  },
  async getGroupMemberCount(store, groupID) {
    const [row] = await store.query(
      `select count(*) as "count" from ${t.members.sqlName} where "group_id" = ?`,
      [groupID],
    );
    return Number(row?.count ?? 0);
  },
  async searchGroupMembers(store, keyword, groupID, isSearchMemberNickname, isSearchUserID, offset, count) {
    const pattern = likeKeyword(keyword);
    const fields = [
      ...(flag(isSearchMemberNickname) ? [`"nickname" like ? escape '\\'`] : []),
      ...(flag(isSearchUserID) ? [`"user_id" like ? escape '\\'`] : []),
    ];
    if (fields.length === 0) return [];
    return store.list(
      t.members,
      { group_id: groupID },
      {
        condition: fields.join(" or "),
        params: fields.map(() => pattern),
        orderBy: MEMBER_ORDER,
        ...pageOf(offset, count),
      },
    );
  },

  insertGroupRequest: insertOne(t.requests, true),
  updateGroupRequest: updateOne(t.requests),
  deleteGroupRequest: deleteBy(t.requests, ["group_id", "user_id"]),
  getSendGroupApplication: listBy(t.requests, [], { orderBy: `"req_time" desc` }),
  insertAdminGroupRequest: insertOne(t.adminRequests, true),
  updateAdminGroupRequest: updateOne(t.adminRequests),
  deleteAdminGroupRequest: deleteBy(t.adminRequests, ["group_id", "user_id"]),
  getAdminGroupApplication: listBy(t.adminRequests, [], { orderBy: `"req_time" desc` }),
};

// Users, strangers, friends, friend requests and the blacklist.
import { TABLES } from "../schema.js";
import {
  deleteBy,
  getBy,
  insertMany,
  insertOne,
  listBy,
  listIn,
  noSuch,
  pageOf,
  refs,
  updateOne,
  type Operations,
} from "./common.js";

const t = refs({
  users: TABLES.users,
  strangers: TABLES.strangers,
  friends: TABLES.friends,
  friendRequests: TABLES.friendRequests,
  blacks: TABLES.blacks,
});

const noUser = noSuch("user");
const noFriend = noSuch("friend");
const noBlack = noSuch("black");

export const contactOperations: Operations = {
  getLoginUser: getBy(t.users, ["user_id"], noUser),
  getUsersInfo: listIn(t.users, "user_id"),
  insertLoginUser: insertOne(t.users, true),
  updateLoginUser: updateOne(t.users, (user) => noUser(user.userID)),

  getStrangerInfo: listIn(t.strangers, "user_id"),
  setStrangerInfo: insertMany(t.strangers, true),

  insertFriend: insertOne(t.friends),
  updateFriend: updateOne(t.friends, (friend) => noFriend(friend.friendUserID)),
  deleteFriend: deleteBy(t.friends, ["friend_user_id", "owner_user_id"]),
  getAllFriendList: listBy(t.friends, ["owner_user_id"], { orderBy: `"name" asc` }),
  getPageFriendList: (store, offset, count, loginUserID) =>
    store.list(
      t.friends,
      { owner_user_id: loginUserID },
      {
        orderBy: `"name" asc`,
        ...pageOf(offset, count),
      },
    ),
  getFriendInfoByFriendUserID: getBy(t.friends, ["friend_user_id", "owner_user_id"], noFriend),
  getFriendInfoList: listIn(t.friends, "friend_user_id", ["owner_user_id"]),

  insertFriendRequest: insertOne(t.friendRequests),
  updateFriendRequest: updateOne(t.friendRequests),
  deleteFriendRequestBothUserID: deleteBy(t.friendRequests, ["from_user_id", "to_user_id"]),
  getRecvFriendApplication: listBy(t.friendRequests, ["to_user_id"], { orderBy: `"create_time" desc` }),
  getSendFriendApplication: listBy(t.friendRequests, ["from_user_id"], { orderBy: `"create_time" desc` }),
  getFriendApplicationByBothID: getBy(
    t.friendRequests,
    ["from_user_id", "to_user_id"],
    (from, to) => `no friend request from ${String(from)} to ${String(to)}`,
  ),

  getBlackList: listBy(t.blacks, ["owner_user_id"]),
  getBlackListUserID: async (store, loginUserID) =>
    (await store.list(t.blacks, { owner_user_id: loginUserID })).map((black) => black.blockUserID),
  getBlackInfoByBlockUserID: getBy(t.blacks, ["block_user_id", "owner_user_id"], noBlack),
  getBlackInfoList: listIn(t.blacks, "block_user_id", ["owner_user_id"]),
  insertBlack: insertOne(t.blacks),
  updateBlack: updateOne(t.blacks),
  deleteBlack: deleteBy(t.blacks, ["block_user_id", "owner_user_id"]),
};

// User and friend exports: the server holds friends, requests and the blacklist; these ask it and
// pass its answers on.
import type { Context } from "../../connection/context.ts";
import type { Session } from "../session.ts";
import { parseJson } from "../messaging.ts";
import {
  EVERYTHING,
  json,
  keywordSearch,
  type Kit,
  type Operations,
  pageOf,
  record,
  type Row,
  text,
} from "./kit.ts";

export function contactOperations({ session, rest, done, ask }: Kit): Operations {
  const friendList = async (ctx: Context, s: Session) =>
    ((await ask(ctx, s, "/friend/get_friend_list", { userID: s.userID, pagination: EVERYTHING }))
      .friendsInfo ?? []) as Row[];
  // Accepting and refusing a request differ only in the result sent. The page names the applicant as
  // `toUserID` (the other side, as in every friend call); on the wire the applicant is `fromUserID` and
  // the one who answers `toUserID`.
  const answerApplication = (handleResult: number) =>
    done("/friend/add_friend_response", ([req], s) => {
      const response = record(req, "response");
      return {
        ...response,
        fromUserID: response.fromUserID ?? response.toUserID,
        toUserID: s.userID,
        handleResult,
      };
    });

  return {
    getSelfUserInfo: rest(
      "/user/get_users_info",
      (_args, s) => ({ userIDs: [s.userID] }),
      (data) => json(((data.usersInfo as Row[] | undefined) ?? [])[0] ?? {}),
    ),
    setSelfInfo: done("/user/update_user_info_ex", ([info], s) => ({
      userInfo: { ...record(info, "user info"), userID: s.userID },
    })),
    getUsersInfo: rest(
      "/user/get_users_info",
      ([ids]) => ({ userIDs: parseJson(ids, "user ids") }),
      (data) => json(data.usersInfo ?? []),
    ),

    getSpecifiedFriendsInfo: rest(
      "/friend/get_designated_friends",
      ([ids], s) => ({ ownerUserID: s.userID, friendUserIDs: parseJson(ids, "user ids") }),
      (data) => json(data.friendsInfo ?? []),
    ),
    getFriendList: async (ctx, [filterBlack]) => {
      const s = session();
      const friends = await friendList(ctx, s);
      if (filterBlack !== true) return json(friends);
      const blocked = await blackIDs(ctx, s);
      return json(friends.filter((friend) => !blocked.has(friendIDOf(friend))));
    },
    getFriendListPage: async (ctx, [offset, count]) =>
      json(pageOf(await friendList(ctx, session()), offset, count)),
    searchFriends: async (ctx, [param]) => {
      const { search, matches } = keywordSearch(param);
      const friends = await friendList(ctx, session());
      return json(
        friends.filter((friend) => {
          const user = (friend.friendUser as Row | undefined) ?? {};
          return matches(
            search.isSearchUserID === true ? user.userID : "",
            search.isSearchNickname !== false ? user.nickname : "",
            search.isSearchRemark === true ? friend.remark : "",
          );
        }),
      );
    },
    checkFriend: async (ctx, [ids]) => {
      const s = session();
      const friends = new Set((await friendList(ctx, s)).map(friendIDOf));
      return json(
        parseJson<string[]>(ids, "user ids").map((userID) => ({
          userID,
          result: friends.has(userID) ? 1 : 0,
        })),
      );
    },
    addFriend: done("/friend/add_friend", ([req], s) => ({
      ...record(req, "friend request"),
      fromUserID: s.userID,
    })),
    updateFriends: done("/friend/update_friends", ([req], s) => ({
      ...record(req, "friend update"),
      ownerUserID: s.userID,
    })),
    deleteFriend: done("/friend/delete_friend", ([userID], s) => ({
      ownerUserID: s.userID,
      friendUserID: text(userID, "user id"),
    })),
    // The server writes this one list's key with a capital F.
    getFriendApplicationListAsRecipient: rest(
      "/friend/get_friend_apply_list",
      ([req], s) => ({ ...record(req ?? "{}", "request"), userID: s.userID }),
      (data) => json(data.FriendRequests ?? data.friendRequests ?? []),
    ),
    getFriendApplicationListAsApplicant: rest(
      "/friend/get_self_friend_apply_list",
      ([req], s) => ({ ...record(req ?? "{}", "request"), userID: s.userID }),
      (data) => json(data.friendRequests ?? []),
    ),
    acceptFriendApplication: answerApplication(1),
    refuseFriendApplication: answerApplication(-1),
    getBlackList: rest(
      "/friend/get_black_list",
      (_args, s) => ({ userID: s.userID, pagination: EVERYTHING }),
      (data) => json(data.blacks ?? []),
    ),
    removeBlack: done("/friend/remove_black", ([userID], s) => ({
      ownerUserID: s.userID,
      blackUserID: text(userID, "user id"),
    })),
    addBlack: done("/friend/add_black", ([userID, ex], s) => ({
      ownerUserID: s.userID,
      blackUserID: text(userID, "user id"),
      ex: String(ex ?? ""),
    })),
    getFriendApplicationUnhandledCount: rest(
      "/friend/get_self_unhandled_apply_count",
      (_args, s) => ({ userID: s.userID, time: 0 }),
      (data) => Number(data.count ?? 0),
    ),
    updateFcmToken: done("/third/fcm_update_token", ([token, expire], s) => ({
      platformID: s.config.platformID,
      fcmToken: text(token, "token"),
      account: s.userID,
      expireTime: Number(expire ?? 0),
    })),
  };

  async function blackIDs(ctx: Context, s: Session): Promise<Set<string>> {
    const data = await ask(ctx, s, "/friend/get_black_list", { userID: s.userID, pagination: EVERYTHING });
    return new Set(
      ((data.blacks as Row[] | undefined) ?? []).map((black) =>
        String(black.blockUserID ?? (black.blackUserInfo as Row | undefined)?.userID),
      ),
    );
  }
}

// A friend row names the friend at its top or inside its user record.
const friendIDOf = (friend: Row): string =>
  String(friend.friendUserID ?? (friend.friendUser as Row | undefined)?.userID);

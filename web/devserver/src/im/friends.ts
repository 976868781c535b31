// `/friend/`: friends, friend requests and the blacklist.
import { actingFor } from "./access.ts";
import { fullIDs, incremental } from "./incremental.ts";
import { ImError, type Messaging } from "./messaging.ts";
import { given, num, nums, page, str, strs, type Rest } from "./rest.ts";
import { mapOf, type ImState, type Json } from "./state.ts";

interface Friend {
  ownerUserID: string;
  friendUserID: string;
  remark: string;
  createTime: number;
  addSource: number;
  operatorUserID: string;
  ex: string;
  isPinned: boolean;
}

interface FriendRequest {
  fromUserID: string;
  toUserID: string;
  handleResult: number;
  reqMsg: string;
  createTime: number;
  handlerUserID: string;
  handleMsg: string;
  handleTime: number;
  ex: string;
}

interface Black {
  ownerUserID: string;
  blackUserID: string;
  createTime: number;
  addSource: number;
  operatorUserID: string;
  ex: string;
}

export class Friends {
  private readonly friends = new Map<string, Map<string, Friend>>();
  private readonly blacks = new Map<string, Map<string, Black>>();
  private readonly requests: FriendRequest[] = [];

  constructor(private readonly state: ImState) {}

  friendIDs(owner: string): string[] {
    return [...(this.friends.get(owner)?.keys() ?? [])];
  }

  private render(friend: Friend): Json {
    const { friendUserID, ...rest } = friend;
    return { ...rest, friendUser: this.state.user(friendUserID) };
  }

  private renderRequest(request: FriendRequest): Json {
    const from = this.state.user(request.fromUserID);
    const to = this.state.user(request.toUserID);
    return {
      ...request,
      fromNickname: from.nickname,
      fromFaceURL: from.faceURL,
      toNickname: to.nickname,
      toFaceURL: to.faceURL,
    };
  }

  private renderBlack(black: Black): Json {
    const user = this.state.user(black.blackUserID);
    const { blackUserID, ...rest } = black;
    return {
      ...rest,
      blackUserInfo: { userID: blackUserID, nickname: user.nickname, faceURL: user.faceURL, ex: user.ex },
    };
  }

  private changed(owner: string): { friendVersion: number; friendVersionID: string } {
    return {
      friendVersion: this.state.versions.bump(`friends:${owner}`),
      friendVersionID: this.state.versions.versionID,
    };
  }

  private befriend(owner: string, other: string, operator: string, addSource: number): Friend {
    const friend: Friend = {
      ownerUserID: owner,
      friendUserID: other,
      remark: "",
      createTime: Date.now(),
      addSource,
      operatorUserID: operator,
      ex: "",
      isPinned: false,
    };
    mapOf(this.friends, owner).set(other, friend);
    return friend;
  }

  install(rest: Rest, messaging: Messaging): void {
    const state = this.state;
    const pair = (fromUserID: string, toUserID: string) => ({ fromUserID, toUserID });

    rest.on("/friend/add_friend", (caller, body) => {
      const from = actingFor(caller, body, "fromUserID");
      const to = str(body, "toUserID");
      if (!state.users.has(to) || to === from) throw new ImError(1004, "RecordNotFoundError");
      if (mapOf(this.friends, from).has(to)) throw new ImError(1302, "RelationshipAlreadyError");
      if (mapOf(this.blacks, to).has(from)) throw new ImError(1303, "BlockedByPeer");
      let request = this.requests.find((r) => r.fromUserID === from && r.toUserID === to);
      if (!request) {
        request = {
          fromUserID: from,
          toUserID: to,
          handleResult: 0,
          reqMsg: "",
          createTime: 0,
          handlerUserID: "",
          handleMsg: "",
          handleTime: 0,
          ex: "",
        };
        this.requests.push(request);
      }
      Object.assign(request, {
        handleResult: 0,
        reqMsg: str(body, "reqMsg"),
        ex: str(body, "ex"),
        createTime: Date.now(),
      });
      messaging.notify(
        from,
        1203,
        { fromToUserID: pair(from, to), request: this.renderRequest(request) },
        { userIDs: [from, to] },
      );
      return {};
    });

    rest.on("/friend/add_friend_response", (caller, body) => {
      const from = str(body, "fromUserID");
      const to = actingFor(caller, body, "toUserID");
      const request = this.requests.find(
        (r) => r.fromUserID === from && r.toUserID === to && r.handleResult === 0,
      );
      if (!request) throw new ImError(1004, "RecordNotFoundError");
      const accepted = num(body, "handleResult") === 1;
      Object.assign(request, {
        handleResult: accepted ? 1 : -1,
        handleMsg: str(body, "handleMsg"),
        handlerUserID: to,
        handleTime: Date.now(),
      });
      const rendered = this.renderRequest(request);
      const handleMsg = request.handleMsg;
      if (!accepted) {
        messaging.notify(
          to,
          1202,
          { fromToUserID: pair(to, from), handleMsg, request: rendered },
          { userIDs: [to, from] },
        );
        return {};
      }
      const mine = this.befriend(to, from, to, 2);
      this.befriend(from, to, to, 2);
      this.changed(from);
      const version = this.changed(to);
      messaging.notify(
        to,
        1201,
        { fromToUserID: pair(to, from), handleMsg, ...version, request: rendered },
        { userIDs: [to, from] },
      );
      const opUser = state.user(to);
      messaging.notify(
        to,
        1204,
        {
          friend: this.render(mine),
          operationTime: Date.now(),
          opUser: {
            userID: opUser.userID,
            nickname: opUser.nickname,
            faceURL: opUser.faceURL,
            ex: opUser.ex,
          },
          ...version,
        },
        { userIDs: [to, from] },
      );
      return {};
    });

    rest.on("/friend/delete_friend", (caller, body) => {
      const owner = actingFor(caller, body, "ownerUserID");
      const friend = str(body, "friendUserID");
      if (!mapOf(this.friends, owner).delete(friend)) throw new ImError(1004, "RecordNotFoundError");
      messaging.notify(
        owner,
        1205,
        { fromToUserID: pair(owner, friend), ...this.changed(owner) },
        { userIDs: [owner] },
      );
      return {};
    });

    const friendList = (owner: string) => [...mapOf(this.friends, owner).values()].map((f) => this.render(f));

    rest.on("/friend/get_friend_list", (caller, body) => {
      const owner = actingFor(caller, body, "userID");
      const all = friendList(owner);
      return { friendsInfo: page(all, body), total: all.length };
    });

    rest.on("/friend/get_designated_friends", (caller, body) => {
      const owner = actingFor(caller, body, "ownerUserID");
      const map = mapOf(this.friends, owner);
      return {
        friendsInfo: strs(body, "friendUserIDs")
          .map((id) => map.get(id))
          .filter((f): f is Friend => f !== undefined)
          .map((f) => this.render(f)),
      };
    });

    const requestsBy = (body: Json, match: (r: FriendRequest) => boolean) => {
      const results = nums(body, "handleResults");
      const all = this.requests
        .filter((r) => match(r) && (results.length === 0 || results.includes(r.handleResult)))
        .sort((a, b) => b.createTime - a.createTime)
        .map((r) => this.renderRequest(r));
      return { list: page(all, body), total: all.length };
    };

    rest.on("/friend/get_friend_apply_list", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      const { list, total } = requestsBy(body, (r) => r.toUserID === user);
      return { FriendRequests: list, total };
    });

    rest.on("/friend/get_self_friend_apply_list", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      const { list, total } = requestsBy(body, (r) => r.fromUserID === user);
      return { friendRequests: list, total };
    });

    rest.on("/friend/get_self_unhandled_apply_count", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      const since = num(body, "time");
      return {
        count: this.requests.filter(
          (r) => r.toUserID === user && r.handleResult === 0 && r.createTime > since,
        ).length,
      };
    });

    rest.on("/friend/get_full_friend_user_ids", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      return fullIDs(state.versions, `friends:${user}`, "userIDs", this.friendIDs(user));
    });

    rest.on("/friend/get_incremental_friends", (caller, body) => {
      const user = actingFor(caller, body, "userID");
      const key = `friends:${user}`;
      return incremental(state.versions, key, body, () => friendList(user), {
        sortVersion: state.versions.get(key),
      });
    });

    rest.on("/friend/update_friends", (caller, body) => {
      const owner = actingFor(caller, body, "ownerUserID");
      const ids = strs(body, "friendUserIDs");
      const map = mapOf(this.friends, owner);
      for (const id of ids) {
        const friend = map.get(id);
        if (!friend) continue;
        const isPinned = given<boolean>(body, "isPinned");
        const remark = given<string>(body, "remark");
        const ex = given<string>(body, "ex");
        if (isPinned !== undefined) friend.isPinned = isPinned;
        if (remark !== undefined) friend.remark = remark;
        if (ex !== undefined) friend.ex = ex;
      }
      messaging.notify(
        owner,
        1210,
        { fromToUserID: pair(owner, owner), friendIDs: ids, ...this.changed(owner) },
        { userIDs: [owner] },
      );
      return {};
    });

    rest.on("/friend/add_black", (caller, body) => {
      const owner = actingFor(caller, body, "ownerUserID");
      const black = str(body, "blackUserID");
      if (!state.users.has(black)) throw new ImError(1004, "RecordNotFoundError");
      mapOf(this.blacks, owner).set(black, {
        ownerUserID: owner,
        blackUserID: black,
        createTime: Date.now(),
        addSource: 0,
        operatorUserID: owner,
        ex: str(body, "ex"),
      });
      messaging.notify(owner, 1207, { fromToUserID: pair(owner, black) }, { userIDs: [owner] });
      return {};
    });

    rest.on("/friend/remove_black", (caller, body) => {
      const owner = actingFor(caller, body, "ownerUserID");
      const black = str(body, "blackUserID");
      if (!mapOf(this.blacks, owner).delete(black)) throw new ImError(1004, "RecordNotFoundError");
      messaging.notify(owner, 1208, { fromToUserID: pair(owner, black) }, { userIDs: [owner] });
      return {};
    });

    rest.on("/friend/get_black_list", (caller, body) => {
      const owner = actingFor(caller, body, "userID");
      const all = [...mapOf(this.blacks, owner).values()].map((b) => this.renderBlack(b));
      return { blacks: page(all, body), total: all.length };
    });
  }

  // Whether the receiver has blocked the sender.
  blocks(receiver: string, sender: string): boolean {
    return this.blacks.get(receiver)?.has(sender) ?? false;
  }
}

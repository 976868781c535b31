import { describe, expect, it } from "vitest";
import { answer, fakeClient } from "./contactsClient.test-support";
import { createContactsStore, pendingRequestCount, type ContactsClient } from "./contactsStore";
import { filterFriends, isChannelGroup, readFriend, type FoundUser } from "./records";

function storeWith(
  client: ContactsClient,
  platformSearch: (keyword: string) => Promise<FoundUser[]> | null = () => null,
) {
  return createContactsStore({ client: () => client, selfID: () => "me", platformSearch });
}

describe("searchUsers", () => {
  const imUser = { userID: "u42", nickname: "Core", faceURL: "", ex: "x" };
  const platformUser = { userID: "u42", nickname: "Platform", faceURL: "" };
  it.each<[string, ((keyword: string) => Promise<FoundUser[]> | null) | undefined, string[]]>([
    ["no platform token", () => null, ["Core"]],
    ["an empty platform answer", () => Promise.resolve([]), ["Core"]],
    ["a failing platform search", () => Promise.reject(new Error("offline")), ["Core"]],
    ["a platform answer", () => Promise.resolve([platformUser]), ["Platform"]],
  ])("with %s", async (_case, platform, names) => {
    const client = fakeClient({ getUsersInfo: () => answer([imUser]) });
    const found = await storeWith(client, platform).searchUsers("  u42 ");
    expect(found.map((user) => user.nickname)).toEqual(names);
    if (names[0] === "Core") expect(client.getUsersInfo).toHaveBeenCalledWith(["u42"]);
  });

  it("answers empty for a blank keyword and for a failing core, never rejecting", async () => {
    const client = fakeClient({ getUsersInfo: () => Promise.reject({ errCode: 10000 }) });
    const store = storeWith(client, () => Promise.reject(new Error("offline")));
    expect(await store.searchUsers("   ")).toEqual([]);
    expect(client.getUsersInfo).not.toHaveBeenCalled();
    expect(await store.searchUsers("u1")).toEqual([]);
  });
});

describe("contacts store", () => {
  it("sorts friends by display key, applications newest first, and counts pending ones", async () => {
    const client = fakeClient({
      getFriendList: () =>
        answer([
          { friendUser: { userID: "u2", nickname: "zed" }, remark: "" },
          { friendUser: { userID: "u1", nickname: "bob" }, remark: "Amy" },
          { userID: "u3", nickname: "", remark: "" },
        ]),
      getFriendApplicationListAsRecipient: () =>
        answer([
          { fromUserID: "a", handleResult: 0, createTime: 1 },
          { fromUserID: "b", handleResult: -1, createTime: 3 },
          { fromUserID: "c", handleResult: 0, createTime: 2 },
        ]),
      getJoinedGroupList: () => Promise.reject(new Error("down")),
    });
    const store = storeWith(client);
    await store.reloadContacts();
    const state = store.store.get();
    expect(state.friends.map((friend) => friend.userID)).toEqual(["u1", "u3", "u2"]);
    expect(state.recvApplications.map((application) => application.userID)).toEqual(["b", "c", "a"]);
    expect(pendingRequestCount(state)).toBe(2);
    store.reset();
    expect(store.store.get().friends).toEqual([]);
  });

  it("sends the fixed group arguments", async () => {
    const client = fakeClient({ createGroup: () => answer({ groupID: "g1", groupName: "Team" }) });
    const store = storeWith(client);
    expect((await store.createGroup("Team", ["u1"])).groupID).toBe("g1");
    expect(client.createGroup).toHaveBeenCalledWith({
      memberUserIDs: ["u1"],
      groupInfo: { groupName: "Team", groupType: 2 },
    });
    expect(client.getJoinedGroupList).toHaveBeenCalled();
    await store.joinGroup("g2");
    expect(client.joinGroup).toHaveBeenCalledWith({ groupID: "g2", reqMsg: "", joinSource: 3 });
    await store.members("g1");
    expect(client.getGroupMemberList).toHaveBeenCalledWith({
      groupID: "g1",
      filter: 0,
      offset: 0,
      count: 1000,
    });
  });

  it("reads the own role, normal when absent", async () => {
    const client = fakeClient({
      getSpecifiedGroupMembersInfo: () => answer([{ userID: "me", roleLevel: 60 }]),
    });
    expect(await storeWith(client).ownRole("g1")).toBe(60);
    expect(await storeWith(fakeClient()).ownRole("g1")).toBe(20);
  });
});

describe("a change of the joined groups made here", () => {
  type Store = ReturnType<typeof storeWith>;
  it.each<[string, (store: Store) => Promise<unknown>]>([
    ["creating", (store) => store.createGroup("Team", ["u1"])],
    ["renaming", (store) => store.renameGroup("g1", "Team")],
    ["leaving", (store) => store.leaveGroup("g1")],
    ["dismissing", (store) => store.dismissGroup("g1")],
  ])("%s reloads the groups before it answers", async (_name, change) => {
    const lists = [[{ groupID: "g1", groupName: "Old" }], [{ groupID: "g2", groupName: "Now" }]];
    const client = fakeClient({ getJoinedGroupList: () => answer(lists.shift() ?? []) });
    const store = storeWith(client);
    await store.reloadGroups();
    await change(store);
    expect(store.store.get().groups.map((group) => [group.groupID, group.groupName])).toEqual([
      ["g2", "Now"],
    ]);
  });
});

describe("records", () => {
  const friends = [
    readFriend({ userID: "x1", nickname: "Alice", remark: "" }),
    readFriend({ userID: "U123", nickname: "Zoe", remark: "" }),
    readFriend({ userID: "x2", nickname: "Bo", remark: "Lead" }),
  ];
  it.each([
    ["AL", ["x1"]],
    ["u12", ["U123"]],
    ["lea", ["x2"]],
    ["bo", []],
    ["", ["x1", "U123", "x2"]],
  ])("filter %j", (typed, ids) => {
    expect(filterFriends(friends, typed).map((friend) => friend.userID)).toEqual(ids);
  });

  it.each([
    ['{"zelquin_type":"channel"}', true],
    ['{"zelquin_type":"group"}', false],
    ["", false],
    ["{not json", false],
    ['["channel"]', false],
  ])("isChannelGroup(%j) is %s", (ex, channel) => expect(isChannelGroup({ ex })).toBe(channel));
});

import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { chat } from "../chat/page";
import type { FakeCore } from "../core/fakeCore.test-support";
import { getImClient } from "../core/host";
import { installFakeCore } from "../login/loginFakes.test-support";
import { contacts } from "./page";

// The page as it runs: the core's events through the chat's wiring into the one contacts store.
let core: FakeCore;
beforeAll(async () => {
  core = installFakeCore();
  const client = getImClient();
  chat.wireCoreEvents(client);
  // Signing in hands the core the page's event callback.
  await client.login({ userID: "me", token: "t", platformID: 5, apiAddr: "", wsAddr: "" });
});
afterAll(() => {
  contacts.reset();
  core.uninstall();
});

describe("the page's contacts on the core's events", () => {
  it.each<[string, string, Record<string, unknown>, () => string[], string]>([
    [
      "OnFriendAdded",
      "getFriendList",
      { friendUser: { userID: "u7", nickname: "Una" } },
      () => contacts.store.get().friends.map((friend) => friend.userID),
      "u7",
    ],
    [
      "OnBlackAdded",
      "getBlackList",
      { blackUserInfo: { userID: "u7" } },
      () => contacts.store.get().blacklist.map((user) => user.userID),
      "u7",
    ],
    [
      "OnFriendApplicationAdded",
      "getFriendApplicationListAsRecipient",
      { fromUserID: "u7", handleResult: 0 },
      () => contacts.store.get().recvApplications.map((application) => application.userID),
      "u7",
    ],
    [
      "OnGroupDismissed",
      "getJoinedGroupList",
      { groupID: "g7", groupName: "Left" },
      () => contacts.store.get().groups.map((group) => group.groupID),
      "g7",
    ],
  ])("%s loads the list again from the core", async (event, read, row, listed, id) => {
    contacts.reset();
    core.on(read, () => JSON.stringify([row]));
    core.emit(event, "{}");
    await vi.waitFor(() => expect(listed()).toEqual([id]), { timeout: 4_000 });
    core.on(read, () => "[]");
  });
});

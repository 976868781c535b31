import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import { UNREAD_TAIL_MAX } from "../src/sdk/syncer.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import {
  configFor,
  eventsNamed,
  pictureMessage,
  loggedInCore,
  sendSettled,
  signedInPair,
  signInAgain,
  startTestCore,
  storedMessage,
  until,
  type TestCore,
} from "./helpers/core.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
afterAll(() => server.close());

const first = <T>(list: T[]) => list[0] as T;

describe("two cores talking through the devserver", () => {
  let ada: TestCore;
  let ben: TestCore;
  beforeAll(async () => ({ ada, ben } = await signedInPair(server)));
  afterAll(async () => {
    await ada?.close();
    await ben?.close();
  });

  it("a message sent by one arrives at the other, is stored, announced and counted unread", async () => {
    const [created] = await ada.call<string[]>("createTextMessage", "hello Ben");
    const sent = JSON.parse(await ada.call<string>("sendMessage", created, "1002", "", "", false));
    expect(sent.status).toBe(2);
    expect(sent.textElem).toEqual({ content: "hello Ben" });

    await until(() => expect(eventsNamed(ben, "OnRecvNewMessages").length).toBe(1));
    const announced = JSON.parse(first(eventsNamed(ben, "OnRecvNewMessages")).data ?? "[]");
    expect(announced.map((msg: { clientMsgID: string }) => msg.clientMsgID)).toEqual([sent.clientMsgID]);
    expect(await ben.call("getTotalUnreadMsgCount")).toBe(1);
    expect(eventsNamed(ben, "OnTotalUnreadMessageCountChanged").at(-1)?.data).toBe("1");

    const conversationID = "si_1001_1002";
    const page = JSON.parse(
      await ben.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 20 })),
    );
    expect(page.messageList.map((msg: { textElem?: { content: string } }) => msg.textElem?.content)).toEqual([
      "hello Ben",
    ]);
    const [conversation] = JSON.parse(await ben.call<string>("getConversationListSplit", 0, 20));
    expect(conversation).toMatchObject({ conversationID, unreadCount: 1, showName: "Ada", userID: "1001" });

    await ben.call("markConversationMessageAsRead", conversationID);
    expect(await ben.call("getTotalUnreadMsgCount")).toBe(0);
    expect(eventsNamed(ben, "OnTotalUnreadMessageCountChanged").at(-1)?.data).toBe("0");

    // The sender's own copy settled as sent with the server's seq.
    await until(async () =>
      expect(await storedMessage(ada, conversationID, sent.clientMsgID)).toMatchObject({ status: 2, seq: 1 }),
    );
  });

  it("after being offline the newest unread messages arrive by sync, and opening the history pulls the rest in order", async () => {
    const conversationID = "si_1001_1002";
    await ben.call("logout");
    // More than the sync right after connecting fetches of a conversation.
    const texts = Array.from({ length: UNREAD_TAIL_MAX + 2 }, (_, n) => `away ${n}`);
    for (const text of texts) {
      const [created] = await ada.call<string[]>("createTextMessage", text);
      await ada.call("sendMessage", created, "1002", "", "", false);
    }
    ben.events.length = 0;
    await ben.call("login", "1002", await server.token("1002", 5));
    await until(() => expect(eventsNamed(ben, "OnRecvOfflineNewMessages").length).toBe(1));
    // Right after connecting only the newest unread messages of each conversation are fetched, so many.
    const offline = JSON.parse(first(eventsNamed(ben, "OnRecvOfflineNewMessages")).data ?? "[]");
    expect(offline.map((msg: { textElem: { content: string } }) => msg.textElem.content)).toEqual(
      texts.slice(2),
    );
    expect(first(eventsNamed(ben, "OnSyncServerStart")).data).toBe("false");
    // The two messages the sync left on the server still count as unread.
    await until(async () => expect(await ben.call("getTotalUnreadMsgCount")).toBe(texts.length));
    const [listed] = JSON.parse(await ben.call<string>("getConversationListSplit", 0, 20));
    expect(listed).toMatchObject({ conversationID, unreadCount: texts.length });

    const page = JSON.parse(
      await ben.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 40 })),
    );
    expect(page.messageList.map((msg: { textElem: { content: string } }) => msg.textElem.content)).toEqual([
      "hello Ben",
      ...texts,
    ]);
    expect(page.messageList.map((msg: { seq: number }) => msg.seq)).toEqual(
      Array.from({ length: texts.length + 1 }, (_, n) => n + 1),
    );
    expect(page.isEnd).toBe(true);
    // History fills the thread without announcing old messages again, or counting them twice.
    expect(eventsNamed(ben, "OnRecvNewMessages")).toEqual([]);
    expect(await ben.call("getTotalUnreadMsgCount")).toBe(texts.length);
  });

  it("a revoke by the sender reaches the receiver's row and is announced", async () => {
    const conversationID = "si_1001_1002";
    const sent = await sendSettled(ada, "oops", "1002", conversationID);
    await ada.call("revokeMessage", conversationID, sent.clientMsgID);
    await until(() => expect(eventsNamed(ben, "OnNewRecvMessageRevoked").length).toBe(1));
    const revoked = JSON.parse(first(eventsNamed(ben, "OnNewRecvMessageRevoked")).data ?? "{}");
    expect(revoked).toMatchObject({
      clientMsgID: sent.clientMsgID,
      revokerID: "1001",
      sourceMessageSendID: "1001",
    });
    expect((await storedMessage(ben, conversationID, sent.clientMsgID)).contentType).toBe(2101);
  });

  it("a recall shows in the conversation's latest message on both sides, at once and after the next login", async () => {
    const conversationID = "si_1001_1002";
    const sent = await sendSettled(ada, "take this back", "1002", conversationID);
    await until(async () => expect(await storedMessage(ben, conversationID, sent.clientMsgID)).toBeDefined());
    const latestOf = async (test: TestCore, peer: string) =>
      JSON.parse(JSON.parse(await test.call<string>("getOneConversation", 1, peer)).latestMsg);
    const changedTo = (test: TestCore) =>
      eventsNamed(test, "OnConversationChanged")
        .flatMap((event) => JSON.parse(event.data ?? "[]") as { latestMsg: string }[])
        .map((conversation) => JSON.parse(conversation.latestMsg || "{}") as Record<string, unknown>);
    for (const side of [ada, ben]) side.events.length = 0;
    await ada.call("revokeMessage", conversationID, sent.clientMsgID);
    for (const [side, peer] of [
      [ada, "1002"],
      [ben, "1001"],
    ] as const) {
      await until(async () =>
        expect(await latestOf(side, peer)).toMatchObject({
          clientMsgID: sent.clientMsgID,
          contentType: 2101,
        }),
      );
      // The list hears of it: the row changes without a reload.
      expect(changedTo(side)).toContainEqual(
        expect.objectContaining({ clientMsgID: sent.clientMsgID, contentType: 2101 }),
      );
    }
    await ben.call("logout");
    await ben.call("login", "1002", await server.token("1002", 5));
    const listed = JSON.parse(await ben.call<string>("getConversationListSplit", 0, 20)) as {
      conversationID: string;
      latestMsg: string;
    }[];
    const row = listed.find((conversation) => conversation.conversationID === conversationID);
    expect(JSON.parse(row?.latestMsg ?? "{}")).toMatchObject({
      clientMsgID: sent.clientMsgID,
      contentType: 2101,
    });
  });

  it("a recall made while the receiver was away shows in its row and thread, not the recalled text", async () => {
    const conversationID = "si_1001_1002";
    await ben.call("logout");
    const sent = await sendSettled(ada, "never meant to send", "1002", conversationID);
    await ada.call("revokeMessage", conversationID, sent.clientMsgID);
    await until(async () =>
      expect((await storedMessage(ada, conversationID, sent.clientMsgID)).contentType).toBe(2101),
    );
    const { seq } = await storedMessage(ada, conversationID, sent.clientMsgID);
    await ben.call("login", "1002", await server.token("1002", 5));
    await until(async () =>
      expect(
        JSON.parse(JSON.parse(await ben.call<string>("getOneConversation", 1, "1001")).latestMsg),
      ).toMatchObject({ clientMsgID: sent.clientMsgID, contentType: 2101 }),
    );
    const page = JSON.parse(
      await ben.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 50 })),
    ) as { messageList: { clientMsgID: string; contentType: number; seq: number }[] };
    const shown = page.messageList.filter((msg) => msg.clientMsgID === sent.clientMsgID);
    expect(shown.map((msg) => [msg.contentType, msg.seq])).toEqual([[2101, seq]]);
    expect(JSON.stringify(page.messageList)).not.toContain("never meant to send");
  });

  it("a message recalled right after sending waits for its seq instead of failing", async () => {
    const conversationID = "si_1001_1002";
    const [created] = await ada.call<string[]>("createTextMessage", "too quick");
    const sent = JSON.parse(await ada.call<string>("sendMessage", created, "1002", "", "", false));
    await ada.call("revokeMessage", conversationID, sent.clientMsgID);
    await until(async () =>
      expect((await storedMessage(ben, conversationID, sent.clientMsgID)).contentType).toBe(2101),
    );
  });

  it("deleting a message hides it from the history and moves the conversation's latest message back", async () => {
    const conversationID = "si_1001_1002";
    const sent = await sendSettled(ben, "to be deleted", "1001", conversationID);
    await ben.call("deleteMessage", conversationID, sent.clientMsgID);
    const page = JSON.parse(
      await ben.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 50 })),
    );
    expect(page.messageList.map((msg: { clientMsgID: string }) => msg.clientMsgID)).not.toContain(
      sent.clientMsgID,
    );
    const conversation = JSON.parse(await ben.call<string>("getOneConversation", 1, "1001"));
    expect(JSON.parse(conversation.latestMsg).clientMsgID).not.toBe(sent.clientMsgID);
  });

  it("a friend request reaches the other side as an event and in its request list", async () => {
    await ada.call("addFriend", JSON.stringify({ toUserID: "1002", reqMsg: "hi, it's Ada", ex: "" }));
    await until(() => expect(eventsNamed(ben, "OnFriendApplicationAdded").length).toBe(1));
    const requests = JSON.parse(await ben.call<string>("getFriendApplicationListAsRecipient", "{}"));
    expect(requests.map((request: { fromUserID: string }) => request.fromUserID)).toContain("1001");
    await ben.call(
      "acceptFriendApplication",
      JSON.stringify({ toUserID: "1002", fromUserID: "1001", handleMsg: "ok" }),
    );
    const friends = JSON.parse(await ada.call<string>("getFriendList", false));
    expect(JSON.stringify(friends)).toContain("1002");
    const found = JSON.parse(
      await ada.call<string>(
        "searchFriends",
        JSON.stringify({ keywordList: ["ben"], isSearchNickname: true }),
      ),
    );
    expect(found).toHaveLength(1);
  });

  it("an answer names the applicant as toUserID, the page's form", async () => {
    // (Strangers again, whatever the tests before left.)
    await ada.call("deleteFriend", "1002").catch(() => undefined);
    await ben.call("deleteFriend", "1001").catch(() => undefined);
    const asked = eventsNamed(ada, "OnFriendApplicationAdded").length;
    await ben.call("addFriend", JSON.stringify({ toUserID: "1001", reqMsg: "", ex: "" }));
    await until(() => expect(eventsNamed(ada, "OnFriendApplicationAdded").length).toBe(asked + 1));
    await ada.call("refuseFriendApplication", JSON.stringify({ toUserID: "1002", handleMsg: "" }));
    const sent = JSON.parse(await ben.call<string>("getFriendApplicationListAsApplicant", "{}"));
    expect(sent).toMatchObject([{ fromUserID: "1002", toUserID: "1001", handleResult: -1 }]);
  });

  it("input states: focus in a conversation reaches the peer as an event and a state", async () => {
    const conversationID = "si_1001_1002";
    await ada.call("changeInputStates", conversationID, true);
    await until(() =>
      expect(eventsNamed(ben, "OnConversationUserInputStatusChanged").length).toBeGreaterThan(0),
    );
    const change = JSON.parse(eventsNamed(ben, "OnConversationUserInputStatusChanged").at(-1)?.data ?? "{}");
    expect(change).toEqual({ conversationID, userID: "1001", platformIDs: [5] });
    expect(JSON.parse(await ben.call<string>("getInputStates", conversationID, "1001"))).toEqual([5]);
    // A typing notice is no message: nothing new in the thread, nothing unread.
    const page = JSON.parse(
      await ben.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 50 })),
    );
    expect(page.messageList.every((msg: { contentType: number }) => msg.contentType !== 113)).toBe(true);
  });

  it("a group: created by one, a message to it reaches the member under the group's name", async () => {
    const group = JSON.parse(
      await ada.call<string>(
        "createGroup",
        JSON.stringify({ memberUserIDs: ["1002"], groupInfo: { groupName: "Lunch", groupType: 2 } }),
      ),
    );
    expect(group.groupID).toBeTruthy();
    await until(async () => {
      const joined = JSON.parse(await ben.call<string>("getJoinedGroupList"));
      expect(joined.map((g: { groupID: string }) => g.groupID)).toContain(group.groupID);
    });
    const [created] = await ada.call<string[]>("createTextMessage", "pizza?");
    await ada.call("sendMessage", created, "", group.groupID, "", false);
    const conversationID = `sg_${group.groupID}`;
    await until(async () => {
      const conversation = JSON.parse(await ben.call<string>("getOneConversation", 3, group.groupID));
      expect(conversation).toMatchObject({ conversationID, showName: "Lunch", groupID: group.groupID });
      expect(JSON.parse(conversation.latestMsg).textElem.content).toBe("pizza?");
    });
    const members = JSON.parse(await ben.call<string>("getGroupMemberList", group.groupID, 0, 0, 10));
    expect(members.map((m: { userID: string }) => m.userID).sort()).toEqual(["1001", "1002"]);
  });

  it("a group opened before its first message counts in the total unread, the rows' sum, also after the next login", async () => {
    const sender = await loggedInCore(server, "x5001", { clock: systemClock });
    const reader = await loggedInCore(server, "x5002", { clock: systemClock });
    try {
      const group = JSON.parse(
        await sender.call<string>(
          "createGroup",
          JSON.stringify({ memberUserIDs: ["x5002"], groupInfo: { groupName: "Tally", groupType: 2 } }),
        ),
      );
      await until(async () => {
        const joined = JSON.parse(await reader.call<string>("getJoinedGroupList"));
        expect(joined.map((g: { groupID: string }) => g.groupID)).toContain(group.groupID);
      });
      // The conversation is stored as it opens, before any message arrives.
      expect(JSON.parse(await reader.call<string>("getOneConversation", 3, group.groupID))).toMatchObject({
        recvMsgOpt: 0,
        unreadCount: 0,
      });
      for (const [text, recvID, groupID] of [
        ["one", "", group.groupID],
        ["two", "", group.groupID],
        ["three", "", group.groupID],
        ["just you", "x5002", ""],
      ]) {
        const [created] = await sender.call<string[]>("createTextMessage", text);
        await sender.call("sendMessage", created, recvID, groupID, "", false);
      }
      const rows = async () =>
        (
          JSON.parse(await reader.call<string>("getConversationListSplit", 0, 100)) as {
            unreadCount: number;
          }[]
        )
          .map((row) => row.unreadCount)
          .sort();
      await until(async () => expect(await rows()).toEqual([1, 3]));
      expect(await reader.call("getTotalUnreadMsgCount")).toBe(4);
      await reader.call("logout");
      await reader.call("login", "x5002", await server.token("x5002", 5));
      expect(await rows()).toEqual([1, 3]);
      expect(await reader.call("getTotalUnreadMsgCount")).toBe(4);
    } finally {
      await sender.close();
      await reader.close();
    }
  });

  it("a member invited or removed and an owner handed the group here are in the local records as the call answers", async () => {
    const owner = await loggedInCore(server, "x5101", { clock: systemClock });
    try {
      const { groupID } = JSON.parse(
        await owner.call<string>(
          "createGroup",
          JSON.stringify({ memberUserIDs: ["x5102"], groupInfo: { groupName: "Moving", groupType: 2 } }),
        ),
      ) as { groupID: string };
      const local = async () => {
        const session = owner.core.session!;
        const members = await session.groups.members(groupID);
        const group = await session.groups.group(session.ctx, groupID);
        if (!members.ok || !group.ok) throw new Error("local records unreadable");
        return { members: members.value.map((m) => m.userID).sort(), owner: group.value.ownerUserID };
      };
      await until(async () => expect(await local()).toEqual({ members: ["x5101", "x5102"], owner: "x5101" }));
      // No waiting from here: each answer comes after the local records changed.
      await owner.call("inviteUserToGroup", groupID, "", JSON.stringify(["x5103"]));
      expect(await local()).toEqual({ members: ["x5101", "x5102", "x5103"], owner: "x5101" });
      await owner.call("kickGroupMember", groupID, "", JSON.stringify(["x5102"]));
      expect(await local()).toEqual({ members: ["x5101", "x5103"], owner: "x5101" });
      await owner.call("transferGroupOwner", groupID, "x5103");
      expect(await local()).toEqual({ members: ["x5101", "x5103"], owner: "x5103" });
    } finally {
      await owner.close();
    }
  });

  it("a send the server refuses marks the message failed and rejects with the server's code", async () => {
    await ben.call("addBlack", "1001", "");
    const [created] = await ada.call<string[]>("createTextMessage", "are you there?");
    const clientMsgID = JSON.parse(created as string).clientMsgID;
    let refusal: { errCode: number } | undefined;
    await ada.call("sendMessage", created, "1002", "", "", false).catch((error) => (refusal = error));
    expect(refusal?.errCode).toBe(1303);
    expect((await storedMessage(ada, "si_1001_1002", clientMsgID)).status).toBe(3);
    const blacks = JSON.parse(await ben.call<string>("getBlackList"));
    expect(JSON.stringify(blacks)).toContain("1001");
    await ben.call("removeBlack", "1001");
  });

  it("a picture is uploaded from the file map before it is sent, and the receiver gets its address", async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
    const created = await pictureMessage(ada, "u1/a.png", png);
    const sent = JSON.parse(await ada.call<string>("sendMessage", created, "1002", "", "", false));
    expect(eventsNamed(ada, "OnProgress").map((event) => JSON.parse(event.data ?? "{}").progress)).toContain(
      100,
    );
    await until(async () => {
      const url = (await storedMessage(ben, "si_1001_1002", sent.clientMsgID)).pictureElem.sourcePicture.url;
      expect(new Uint8Array(await (await fetch(url)).arrayBuffer())).toEqual(png);
    });
  });

  it("an own message stays unread until the peer reads it; the receipt is announced and stored", async () => {
    const conversationID = "si_1001_1002";
    const sent = await sendSettled(ada, "read by Ben?", "1002", conversationID);
    // Ada reading her own conversation does not count as Ben reading it.
    await ada.call("markConversationMessageAsRead", conversationID);
    expect((await storedMessage(ada, conversationID, sent.clientMsgID)).isRead).toBe(false);
    const receipts = eventsNamed(ada, "OnRecvC2CReadReceipt").length;
    await until(async () =>
      expect((await storedMessage(ben, conversationID, sent.clientMsgID)).seq).toBeGreaterThan(0),
    );
    await ben.call("markConversationMessageAsRead", conversationID);
    await until(() => expect(eventsNamed(ada, "OnRecvC2CReadReceipt").length).toBe(receipts + 1));
    expect((await storedMessage(ada, conversationID, sent.clientMsgID)).isRead).toBe(true);
  });

  it("reading on one device clears the unread count on the user's other device", async () => {
    const other = await startTestCore({ clock: systemClock });
    try {
      await other.call("initSDK", configFor(server, 7));
      await other.call("login", "1002", await server.token("1002", 7));
      await until(() => expect(eventsNamed(other, "OnSyncServerFinish").length).toBeGreaterThan(0));
      const [created] = await ada.call<string[]>("createTextMessage", "read me anywhere");
      await ada.call("sendMessage", created, "1002", "", "", false);
      // A new device counts what the user left unread elsewhere too (the group of an earlier case).
      const unread = async (core: TestCore) => {
        const list = JSON.parse(await core.call<string>("getConversationListSplit", 0, 100)) as Array<{
          conversationID: string;
          unreadCount: number;
        }>;
        return Object.fromEntries(list.map((row) => [row.conversationID, row.unreadCount]));
      };
      await until(async () => expect((await unread(other))["si_1001_1002"]).toBeGreaterThan(0));
      await until(async () => expect((await unread(ben))["si_1001_1002"]).toBeGreaterThan(0));
      await ben.call("markConversationMessageAsRead", "si_1001_1002");
      await until(async () => expect((await unread(other))["si_1001_1002"]).toBe(0));
      const rest = Object.values(await unread(other)).reduce((sum, count) => sum + count, 0);
      expect(await other.call("getTotalUnreadMsgCount")).toBe(rest);
      expect(eventsNamed(other, "OnTotalUnreadMessageCountChanged").at(-1)?.data).toBe(String(rest));
      expect(await other.call("getTotalUnreadMsgCount")).toBe(await ben.call("getTotalUnreadMsgCount"));
    } finally {
      await other.close();
    }
  });

  it("local search finds stored text messages by keyword across conversations", async () => {
    const result = JSON.parse(
      await ben.call<string>(
        "searchLocalMessages",
        JSON.stringify({ keywordList: ["hello"], count: 10, pageIndex: 1 }),
      ),
    );
    expect(result.totalCount).toBe(1);
    expect(result.searchResultItems[0]).toMatchObject({
      conversationID: "si_1001_1002",
      showName: "Ada",
      messageCount: 1,
    });
    expect(result.searchResultItems[0].messageList[0].textElem.content).toBe("hello Ben");
  });

  it("local search matches the text a user sees and honours the message types", async () => {
    const fileMessage = {
      clientMsgID: "search-file",
      sendID: "1001",
      recvID: "1002",
      sessionType: 1,
      contentType: 105,
      content: JSON.stringify({ fileName: "Quarterly.pdf", sourceUrl: "https://files/q", fileSize: 9 }),
      status: 2,
      sendTime: Date.now(),
    };
    await ben.database("insertMessage", "si_1001_1002", JSON.stringify(fileMessage));
    const search = async (query: Record<string, unknown>) =>
      JSON.parse(await ben.call<string>("searchLocalMessages", JSON.stringify({ count: 20, ...query })));
    const ids = async (query: Record<string, unknown>) =>
      (await search(query)).searchResultItems.flatMap((item: { messageList: { clientMsgID: string }[] }) =>
        item.messageList.map((message) => message.clientMsgID),
      );
    // Pictures and files keep their addresses under keys such as "url": neither is text a user sees.
    expect(await ids({ keywordList: ["url"] })).toEqual([]);
    expect(await ids({ keywordList: ["quarterly"] })).toEqual(["search-file"]);
    expect(await ids({ keywordList: ["quarterly"], messageTypeList: [101, 106] })).toEqual([]);
    const files = await search({ keywordList: [], messageTypeList: [105], conversationID: "si_1001_1002" });
    expect(files.totalCount).toBe(1);
    expect(files.searchResultItems[0].messageList[0].fileElem.fileName).toBe("Quarterly.pdf");
    const pictures = await ids({ messageTypeList: [102] });
    expect(pictures.length).toBeGreaterThan(0);
    const refused = await ben
      .call("searchLocalMessages", JSON.stringify({ keywordList: [] }))
      .catch((e) => e);
    expect(refused).toMatchObject({ errCode: 10002 });
  });

  it("a first send whose conversation an arriving batch stored meanwhile still goes out and becomes its latest message", async () => {
    const conversationID = "si_x3001_x3002";
    let raced = false;
    const sender = await loggedInCore(server, "x3001", {
      clock: systemClock,
      // The conversation's row is stored by someone else just before the send inserts it.
      wrapDatabase:
        (call) =>
        async (name, ...params) => {
          if (name === "insertConversation" && !raced && String(params[0]).includes(conversationID)) {
            raced = true;
            await call(name, ...params);
          }
          return call(name, ...params);
        },
    });
    try {
      const sent = await sendSettled(sender, "first words", "x3002", conversationID);
      expect([raced, sent.status]).toEqual([true, 2]);
      const [conversation] = JSON.parse(await sender.call<string>("getConversationListSplit", 0, 20));
      expect(conversation.conversationID).toBe(conversationID);
      expect(JSON.parse(conversation.latestMsg).clientMsgID).toBe(sent.clientMsgID);
    } finally {
      await sender.close();
    }
  });

  it("a send the last run left unfinished shows failed after the next login; one that went out stays sent", async () => {
    const conversationID = "si_1001_1002";
    const row = (clientMsgID: string, status: number) =>
      JSON.stringify({
        clientMsgID,
        sendID: "1002",
        recvID: "1001",
        sessionType: 1,
        contentType: 101,
        content: JSON.stringify({ content: clientMsgID }),
        status,
        sendTime: Date.now(),
      });
    for (const [id, status] of [
      ["cut-short", 1],
      ["went-out", 2],
    ] as const) {
      await ben.database("insertMessage", conversationID, row(id, status));
      await ben.database("insertSendingMessage", JSON.stringify({ conversationID, clientMsgID: id, ex: "" }));
    }
    await signInAgain(ben, server, "1002");
    expect([
      (await storedMessage(ben, conversationID, "cut-short")).status,
      (await storedMessage(ben, conversationID, "went-out")).status,
    ]).toEqual([3, 2]);
    // Whether the server took the one cut short was not known: it stayed listed until the first sync
    // looked for it (the server never had it).
    const answer = JSON.parse(String(await ben.database("getAllSendingMessages"))) as { data: string };
    expect(JSON.parse(answer.data)).toEqual([]);
  });
});

import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { FakeClock, systemClock } from "../src/connection/clock.ts";
import { UNREAD_TAIL_MAX } from "../src/sdk/syncer.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { eventsNamed, loggedInCore, storedMessage, until, type TestCore } from "./helpers/core.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
afterAll(() => server.close());

interface Line {
  contentType: number;
  textElem?: { content: string };
  notificationElem?: { detail: string };
}

/** The group's thread as the core answers it, oldest first: a text as itself, a notice as its type. */
async function thread(test: TestCore, groupID: string): Promise<Array<number | string>> {
  const page = JSON.parse(
    await test.call<string>(
      "getAdvancedHistoryMessageList",
      JSON.stringify({ conversationID: `sg_${groupID}`, count: 50 }),
    ),
  ) as { messageList: Line[] };
  return page.messageList.map((msg) => msg.textElem?.content ?? msg.contentType);
}

const tipsOf = (line: Line) => JSON.parse(line.notificationElem?.detail ?? "{}") as Record<string, unknown>;

async function conversation(test: TestCore, groupID: string) {
  const found = JSON.parse(await test.call<string>("getOneConversation", 3, groupID)) as {
    unreadCount: number;
    latestMsg: string;
    showName: string;
  };
  return {
    unreadCount: found.unreadCount,
    latest: JSON.parse(found.latestMsg) as Line,
    showName: found.showName,
  };
}

const joined = async (test: TestCore) =>
  (JSON.parse(await test.call<string>("getJoinedGroupList")) as Array<{ groupID: string }>).map(
    (group) => group.groupID,
  );

async function createGroup(owner: TestCore, name: string, members: string[]): Promise<string> {
  const group = JSON.parse(
    await owner.call<string>(
      "createGroup",
      JSON.stringify({ memberUserIDs: members, groupInfo: { groupName: name, groupType: 2 } }),
    ),
  ) as { groupID: string };
  return group.groupID;
}

async function sendToGroup(from: TestCore, groupID: string, text: string) {
  const [created] = await from.call<string[]>("createTextMessage", text);
  return from.call<string>("sendMessage", created, "", groupID, "", false);
}

describe("a group's life as its members see it", () => {
  let owner: TestCore;
  let member: TestCore;
  let third: TestCore;
  beforeAll(async () => {
    const signIn = (id: string) => loggedInCore(server, id, { clock: systemClock });
    [owner, member, third] = await Promise.all([signIn("x5201"), signIn("x5202"), signIn("x5203")]);
  });
  afterAll(async () => {
    for (const test of [owner, member, third]) await test?.close();
  });

  it("each change is a line of the group's thread on every member's side, in order with its messages, raising its event once", async () => {
    const groupID = await createGroup(owner, "Tea", ["x5202"]);
    await until(async () => expect(await thread(member, groupID)).toEqual([1501]));
    await sendToGroup(owner, groupID, "hello");
    await owner.call("setGroupInfo", JSON.stringify({ groupID, groupName: "Tea club" }));
    await owner.call("setGroupInfo", JSON.stringify({ groupID, notification: "Tuesdays" }));
    await owner.call("inviteUserToGroup", groupID, "", JSON.stringify(["x5203"]));
    await owner.call("kickGroupMember", groupID, "", JSON.stringify(["x5203"]));
    await owner.call("transferGroupOwner", groupID, "x5202");
    await owner.call("quitGroup", groupID);

    const life = [1501, "hello", 1520, 1519, 1509, 1508, 1507, 1504];
    for (const side of [member, owner])
      await until(async () => expect(await thread(side, groupID)).toEqual(life));
    // The conversation goes by the group's new name on every side, and the page hears of it.
    for (const side of [member, owner])
      await until(async () => expect((await conversation(side, groupID)).showName).toBe("Tea club"));
    expect(
      eventsNamed(member, "OnConversationChanged").some((event) =>
        event.data?.includes('"showName":"Tea club"'),
      ),
    ).toBe(true);
    // The member removed keeps the lines up to its own removal, that one last.
    await until(async () => expect((await thread(third, groupID)).slice(-2)).toEqual([1509, 1508]));

    // The row shows the last line as its preview and counts only the message unread.
    const row = await conversation(member, groupID);
    expect(row.unreadCount).toBe(1);
    expect(row.latest.contentType).toBe(1504);
    expect(tipsOf(row.latest)).toMatchObject({ quitUser: { userID: "x5201" } });

    const counts = () =>
      Object.fromEntries(
        ["OnJoinedGroupAdded", "OnGroupInfoChanged", "OnGroupMemberAdded", "OnGroupMemberDeleted"].map(
          (name) => [name, eventsNamed(member, name).length],
        ),
      );
    const expected = {
      OnJoinedGroupAdded: 1,
      OnGroupInfoChanged: 3,
      OnGroupMemberAdded: 1,
      OnGroupMemberDeleted: 2,
    };
    await until(() => expect(counts()).toEqual(expected));
    await until(() => expect(eventsNamed(third, "OnJoinedGroupDeleted")).toHaveLength(1));
    // The member's local records followed: it owns the group the owner left.
    await until(async () => {
      const local = await member.core.session!.groups.group(member.core.session!.ctx, groupID);
      expect(local.ok && local.value.ownerUserID).toBe("x5202");
    });

    // The next sign-in stores nothing twice and raises nothing again.
    await member.call("logout");
    const before = member.events.length;
    await member.call("login", "x5202", await server.token("x5202", 5));
    await until(() =>
      expect(member.events.slice(before).some((event) => event.event === "OnSyncServerFinish")).toBe(true),
    );
    expect(await thread(member, groupID)).toEqual(life);
    expect(counts()).toEqual(expected);
  });

  it("a dismissed group leaves every member's joined groups at once, keeps its thread, and takes no message", async () => {
    const groupID = await createGroup(owner, "Short", ["x5202"]);
    await until(async () => expect(await joined(member)).toContain(groupID));
    await sendToGroup(member, groupID, "before");
    await owner.call("dismissGroup", groupID);
    // No waiting on the owner's side: the call answers with the list changed.
    expect(await joined(owner)).not.toContain(groupID);
    await until(() => expect(eventsNamed(member, "OnGroupDismissed")).toHaveLength(1));
    expect(await joined(member)).not.toContain(groupID);
    for (const side of [member, owner])
      await until(async () => expect(await thread(side, groupID)).toEqual([1501, "before", 1511]));
    expect((await conversation(member, groupID)).latest.contentType).toBe(1511);

    // A send is refused before anything of it is stored, on either side: the owner's records knew as the
    // dismissal answered, the member's once its notice came.
    const status = async (test: TestCore) => {
      const found = await test.core.session!.db.find<{ status: number }>("getGroupInfoByGroupID", groupID);
      return found.ok ? found.value?.status : undefined;
    };
    await until(async () => expect(await status(member)).toBe(2));
    for (const side of [owner, member]) {
      const [created] = await side.call<string[]>("createTextMessage", "after");
      const { clientMsgID } = JSON.parse(created!) as { clientMsgID: string };
      const refusal = await side.call("sendMessage", created, "", groupID, "", false).then(
        () => "sent",
        (error: { errCode: number; errMsg: string }) => error,
      );
      expect(refusal).toMatchObject({ errCode: 1206, errMsg: expect.stringContaining("dismissed") });
      expect(await storedMessage(side, `sg_${groupID}`, clientMsgID)).toBeUndefined();
      expect(await thread(side, groupID)).toEqual([1501, "before", 1511]);
    }
  });
});

describe("a change of a group made here, with the server's notices held back", () => {
  const opened: TestCore[] = [];
  afterAll(async () => {
    for (const test of opened) await test.close();
  });
  // A silenced link answers nothing, on a clock that never moves: it is cut, so signing out ends.
  afterEach(async () => {
    const test = opened.at(-1);
    if (test) await server.control("close", { userID: test.core.session?.userID ?? "" });
  });

  type Local = (test: TestCore, groupID: string) => Promise<unknown>;
  // What this device's own records hold, never the server's.
  const storedGroup = async (test: TestCore, groupID: string) => {
    const found = await test.core.session!.db.find<{ status: number; ownerUserID: string }>(
      "getGroupInfoByGroupID",
      groupID,
    );
    return found.ok ? found.value : undefined;
  };
  const status: Local = async (test, groupID) => (await storedGroup(test, groupID))?.status;
  const ownerOf: Local = async (test, groupID) => (await storedGroup(test, groupID))?.ownerUserID;
  const members: Local = async (test, groupID) => {
    const found = await test.core.session!.groups.members(groupID);
    return found.ok ? found.value.map((member) => member.userID).sort() : found.error.text;
  };

  it.each<[string, string, (test: TestCore, groupID: string) => Promise<unknown>, Local, unknown]>([
    ["dismissing it", "x5311", (test, groupID) => test.call("dismissGroup", groupID), status, 2],
    [
      "removing a member",
      "x5321",
      (test, groupID) => test.call("kickGroupMember", groupID, "", JSON.stringify(["x5302"])),
      members,
      ["x5321"],
    ],
    [
      "adding a member",
      "x5331",
      (test, groupID) => test.call("inviteUserToGroup", groupID, "", JSON.stringify(["x5303"])),
      members,
      ["x5302", "x5303", "x5331"],
    ],
    [
      "handing it over",
      "x5341",
      (test, groupID) => test.call("transferGroupOwner", groupID, "x5302"),
      ownerOf,
      "x5302",
    ],
  ])("%s answers once the local records hold it", async (_name, ownerID, change, local, expected) => {
    const owner = await loggedInCore(server, ownerID, { clock: new FakeClock() });
    opened.push(owner);
    await until(() => expect(eventsNamed(owner, "OnSyncServerFinish").length).toBeGreaterThan(0));
    const groupID = await createGroup(owner, "Held back", ["x5302"]);
    await until(async () => expect(await members(owner, groupID)).toEqual(["x5302", ownerID].sort()));
    // The link carries nothing from here on: only the change's own answer can reach the records.
    await server.control("silence", { userID: ownerID });
    await change(owner, groupID);
    expect(await local(owner, groupID)).toEqual(expected);
  });
});

// The notice of a group's new name.
const GroupNameChanged = 1520;

describe("a group's past pulled into a page of its thread", () => {
  it("raises none of its notices' events again", async () => {
    const clock = new FakeClock();
    const [owner, member] = await Promise.all([
      loggedInCore(server, "x5401", { clock }),
      loggedInCore(server, "x5402", { clock }),
    ]);
    try {
      const groupID = await createGroup(owner, "Renamed often", ["x5402"]);
      await until(async () => expect(await thread(member, groupID)).toEqual([1501]));
      await member.call("logout");
      // More changes than the sync after signing in fetches of a conversation: the oldest of them
      // reach the member only with a page of the thread.
      const names = Array.from({ length: UNREAD_TAIL_MAX + 3 }, (_, n) => `Name ${n}`);
      for (const groupName of names) await owner.call("setGroupInfo", JSON.stringify({ groupID, groupName }));
      member.events.length = 0;
      await member.call("login", "x5402", await server.token("x5402", 5));
      await until(() => expect(eventsNamed(member, "OnSyncServerFinish").length).toBeGreaterThan(0));
      const groupEvents = () =>
        member.events.map((event) => event.event).filter((name) => /^On(Joined)?Group/.test(name));
      const raised = groupEvents();
      // The sync raised the events of the changes it fetched, and left older ones to the page.
      expect(raised.length).toBeGreaterThan(0);
      expect(raised.length).toBeLessThan(names.length);

      expect(await thread(member, groupID)).toEqual([1501, ...names.map(() => GroupNameChanged)]);
      expect(groupEvents()).toEqual(raised);
    } finally {
      await owner.close();
      await member.close();
    }
  });
});

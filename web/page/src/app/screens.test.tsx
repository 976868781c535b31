import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { conversationStore } from "../chat/page";
import type { Conversation } from "../chat/records";
import { composer } from "../composer/page";
import { FailedSend } from "../composer/send";
import { contacts } from "../contacts/page";
import type { FakeCore } from "../core/fakeCore.test-support";
import { installFakeCore } from "../login/loginFakes.test-support";
import { selfStore } from "../main/selfStore";
import { dom, settle } from "../ui/dom.test-support";
import { ChatsScreen } from "./screens";

afterEach(() => dom.unmount());

describe("the chat list's new-chat menu", () => {
  it("offers add friend, join group, create group and create channel; add friend opens the add-contact dialog", async () => {
    await dom.mount(<ChatsScreen signOut={async () => undefined} showTab={() => undefined} />);
    await dom.click("+");
    const entries = [...dom.root.querySelectorAll(".plus-menu [role=menuitem]")].map(
      (entry) => entry.textContent,
    );
    expect(entries).toEqual(["Add friend", "Join group", "Create group", "Create channel"]);
    await dom.click("Add friend");
    expect(dom.root.querySelector(".plus-menu")).toBeNull();
    expect(dom.root.querySelector(".dialog-title")?.textContent).toBe("Add contact");
  });
});

describe("the forward picker", () => {
  const conversation = (id: string, fields: Partial<Conversation>): Conversation => ({
    conversationID: id,
    showName: id,
    ...fields,
  });
  const group = (groupID: string, groupName: string, ex = "") => ({
    groupID,
    groupName,
    faceURL: "",
    memberCount: 2,
    notification: "",
    status: 0,
    ex,
  });

  // The own role in each channel, as the core answers it (a group not here: no own record).
  const roles = new Map<string, () => unknown>();
  let core: FakeCore;
  beforeEach(() => {
    core = installFakeCore();
    core.calls.length = 0;
    selfStore.mergeSelfInfo({ userID: "me" });
    core.on("getSpecifiedGroupMembersInfo", (groupID) => (roles.get(String(groupID)) ?? (() => "[]"))());
  });
  afterEach(() => {
    act(() => composer.closeForward());
    conversationStore.reset();
    contacts.reset();
    roles.clear();
    core.uninstall();
  });
  const CHANNEL = '{"zelquin_type":"channel"}';
  const ownRole = (roleLevel: number) => () => JSON.stringify([{ userID: "me", roleLevel }]);
  const rows = () => [...dom.root.querySelectorAll(".forward-row")].map((row) => row.textContent);
  const lookedUp = () => core.callsOf("getSpecifiedGroupMembersInfo").map(([groupID]) => groupID);

  it("offers only conversations a message can be sent to: chats and joined groups, no group left or dismissed", async () => {
    conversationStore.setConversationList([
      conversation("Ada", { conversationType: 1, userID: "ada" }),
      conversation("Tea club", { conversationType: 3, groupID: "tea" }),
      conversation("Left behind", { conversationType: 3, groupID: "left" }),
      conversation("Dismissed", { conversationType: 3, groupID: "gone" }),
      conversation("News", { conversationType: 3, groupID: "news" }),
    ]);
    // The joined groups as the core lists them: the dismissed and the left are not among them.
    contacts.setGroups([group("tea", "Tea club"), group("news", "News", CHANNEL)]);
    roles.set("news", ownRole(100));
    await dom.mount(<ChatsScreen signOut={async () => undefined} showTab={() => undefined} />);
    await act(() => composer.openForward([{ clientMsgID: "m1", contentType: 101 }]));
    await settle();
    expect(rows()).toEqual(["AAda", "TTea club", "NNews"]);
  });

  it("offers a joined channel only where the own role is admin or owner, each channel looked up once", async () => {
    conversationStore.setConversationList([
      conversation("Ada", { conversationType: 1, userID: "ada" }),
      conversation("Tea club", { conversationType: 3, groupID: "tea" }),
      conversation("Owned", { conversationType: 3, groupID: "owned" }),
      conversation("Run", { conversationType: 3, groupID: "run" }),
      conversation("Subscribed", { conversationType: 3, groupID: "subscribed" }),
      conversation("Unknown", { conversationType: 3, groupID: "unknown" }),
      conversation("Unread", { conversationType: 3, groupID: "unread" }),
      conversation("Left", { conversationType: 3, groupID: "left" }),
    ]);
    contacts.setGroups([
      group("tea", "Tea club"),
      ...["owned", "run", "subscribed", "unknown", "unread"].map((id) => group(id, id, CHANNEL)),
    ]);
    roles.set("owned", ownRole(100));
    roles.set("run", ownRole(60));
    roles.set("subscribed", ownRole(20));
    roles.set("later", ownRole(60));
    roles.set("unread", () => {
      throw new Error("offline");
    });
    await dom.mount(<ChatsScreen signOut={async () => undefined} showTab={() => undefined} />);
    await act(() => composer.openForward([{ clientMsgID: "m1", contentType: 101 }]));
    await settle();
    expect(rows()).toEqual(["AAda", "TTea club", "OOwned", "RRun"]);
    expect(lookedUp().sort()).toEqual(["owned", "run", "subscribed", "unknown", "unread"]);

    // A channel joined while the picker is open is looked up alone, and offered once its role is known.
    await act(() => {
      contacts.setGroups([...contacts.store.get().groups, group("later", "Later", CHANNEL)]);
      conversationStore.upsertConversations([
        conversation("Later", { conversationType: 3, groupID: "later", latestMsgSendTime: 1 }),
      ]);
    });
    await settle();
    expect(lookedUp()).toHaveLength(6);
    expect(lookedUp().at(-1)).toBe("later");
    expect(rows()).toEqual(["LLater", "AAda", "TTea club", "OOwned", "RRun"]);
  });

  it("takes the open channel's role from the chat screen without asking again", async () => {
    const news = conversation("News", { conversationType: 3, groupID: "news" });
    conversationStore.setConversationList([news]);
    conversationStore.setCurrentConversation(news);
    contacts.setGroups([group("news", "News", CHANNEL)]);
    roles.set("news", ownRole(60));
    await dom.mount(<ChatsScreen signOut={async () => undefined} showTab={() => undefined} />);
    await settle();
    expect(lookedUp()).toEqual(["news"]);
    await act(() => composer.openForward([{ clientMsgID: "m1", contentType: 101 }]));
    await settle();
    expect(rows()).toEqual(["NNews"]);
    expect(lookedUp()).toEqual(["news"]);
  });

  // What ended a forward into a group offered as it stood when the picker opened.
  it.each([
    [
      "dismissed meanwhile",
      "",
      { errCode: 1206, errMsg: "group dismissed" },
      "This group was dismissed. Messages can no longer be sent to it.",
    ],
    [
      "a channel whose admins made the user a plain member meanwhile",
      CHANNEL,
      { errCode: 1002, errMsg: "NoPermissionError" },
      "You cannot post in this channel. Only its admins can post.",
    ],
    [
      "the link down, the forwarded message left failed in the group's thread",
      "",
      new FailedSend("Network timeout error (code 10001)", { clientMsgID: "f1", status: 3 }),
      "No connection to the server. Resend to try again.",
    ],
  ])(
    "says a failed forward (%s) in the plain words the composer uses, and offers the rows again",
    async (_case, ex, refusal, words) => {
      conversationStore.setConversationList([
        conversation("Tea club", { conversationType: 3, groupID: "tea" }),
      ]);
      contacts.setGroups([group("tea", "Tea club", ex)]);
      roles.set("tea", ownRole(60));
      const refused = vi.spyOn(composer, "forwardTo").mockRejectedValue(refusal);
      try {
        await dom.mount(<ChatsScreen signOut={async () => undefined} showTab={() => undefined} />);
        await act(() => composer.openForward([{ clientMsgID: "m1", contentType: 101 }]));
        await settle();
        await act(() => dom.root.querySelector<HTMLButtonElement>(".forward-row")?.click());
        await settle();
        expect(dom.root.querySelector(".dialog-error")?.textContent).toBe(words);
        expect(dom.root.querySelector<HTMLButtonElement>(".forward-row")?.disabled).toBe(false);
      } finally {
        refused.mockRestore();
      }
    },
  );
});

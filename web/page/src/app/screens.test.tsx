import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { conversationStore } from "../chat/page";
import type { Conversation } from "../chat/records";
import { composer } from "../composer/page";
import { contacts } from "../contacts/page";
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

  afterEach(() => {
    act(() => composer.closeForward());
    conversationStore.reset();
    contacts.reset();
  });

  it("offers only conversations a message can be sent to: chats and joined groups, no group left or dismissed", async () => {
    conversationStore.setConversationList([
      conversation("Ada", { conversationType: 1, userID: "ada" }),
      conversation("Tea club", { conversationType: 3, groupID: "tea" }),
      conversation("Left behind", { conversationType: 3, groupID: "left" }),
      conversation("Dismissed", { conversationType: 3, groupID: "gone" }),
      conversation("News", { conversationType: 3, groupID: "news" }),
    ]);
    // The joined groups as the core lists them: the dismissed and the left are not among them.
    contacts.setGroups([group("tea", "Tea club"), group("news", "News", '{"zelquin_type":"channel"}')]);
    await dom.mount(<ChatsScreen signOut={async () => undefined} showTab={() => undefined} />);
    await act(() => composer.openForward([{ clientMsgID: "m1", contentType: 101 }]));
    await settle();
    const rows = [...dom.root.querySelectorAll(".forward-row")].map((row) => row.textContent);
    expect(rows).toEqual(["AAda", "TTea club", "NNews"]);
  });

  it("says a refused forward in the plain words the composer uses, and offers the rows again", async () => {
    conversationStore.setConversationList([
      conversation("Tea club", { conversationType: 3, groupID: "tea" }),
    ]);
    contacts.setGroups([group("tea", "Tea club")]);
    // Dismissed on the server while the picker was open.
    const refused = vi
      .spyOn(composer, "forwardTo")
      .mockRejectedValue({ errCode: 1206, errMsg: "group dismissed" });
    try {
      await dom.mount(<ChatsScreen signOut={async () => undefined} showTab={() => undefined} />);
      await act(() => composer.openForward([{ clientMsgID: "m1", contentType: 101 }]));
      await act(() => dom.root.querySelector<HTMLButtonElement>(".forward-row")?.click());
      await settle();
      expect(dom.root.querySelector(".dialog-error")?.textContent).toBe(
        "This group was dismissed. Messages can no longer be sent to it.",
      );
      expect(dom.root.querySelector<HTMLButtonElement>(".forward-row")?.disabled).toBe(false);
    } finally {
      refused.mockRestore();
    }
  });
});

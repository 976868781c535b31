import { act } from "preact/test-utils";
import { dom, settle } from "../ui/dom.test-support";
import { afterEach, describe, expect, it, vi } from "vitest";
import { confirmStore } from "../ui/confirmStore";
import { AddContactDialog } from "./AddContactDialog";
import { ContactDetailPane } from "./ContactDetailPane";
import { answer, fakeClient } from "./contactsClient.test-support";
import { createContactsStore } from "./contactsStore";
import { FriendRequestsPane } from "./FriendRequestsPane";
import { GroupInfoPane } from "./GroupInfoPane";
import { JoinGroupDialog } from "./JoinGroupDialog";
import { readGroup } from "./records";

const { mount, button, click, type } = dom;
afterEach(() => {
  dom.unmount();
  confirmStore.get().pending?.answer(false);
});
// Answers the open yes/no question.
async function answerQuestion(yes: boolean) {
  const pending = confirmStore.get().pending;
  if (!pending) throw new Error("no question asked");
  await act(() => pending.answer(yes));
  await settle();
}

const nav = { openUserChat: vi.fn(async () => undefined), openGroupChat: vi.fn(async () => undefined) };
const storeOf = (client: ReturnType<typeof fakeClient>) =>
  createContactsStore({ client: () => client, selfID: () => "me", platformSearch: () => null });

describe("GroupInfoPane", () => {
  const group = readGroup({ groupID: "g1", groupName: "Team", memberCount: 4 });
  const member = (userID: string, roleLevel?: number) => ({ userID, nickname: userID, roleLevel });

  async function open(members: ReturnType<typeof member>[]) {
    const client = fakeClient({ getGroupMemberList: () => answer(members) });
    await mount(
      <GroupInfoPane
        group={group}
        contacts={storeOf(client)}
        nav={nav}
        selfID="me"
        close={() => undefined}
      />,
    );
    return client;
  }
  const removable = () =>
    [...dom.root.querySelectorAll(".member-cell")]
      .filter((cell) => cell.querySelector(".member-remove[title='Remove']"))
      .map((cell) => cell.querySelector(".member-name")?.textContent);

  it("gives a manager remove buttons on normal members other than themselves only", async () => {
    await open([
      member("boss", 100),
      member("me", 60),
      member("other-admin", 60),
      member("n1", 20),
      member("n2"),
    ]);
    expect(removable()).toEqual(["n1", "n2"]);
    expect(button("+ Invite")).toBeDefined();
    expect(button("Leave group")).toBeDefined();
    expect(button("Transfer ownership")).toBeUndefined();
  });

  it("gives a normal member neither remove buttons nor editing", async () => {
    await open([member("boss", 100), member("me", 20), member("n1", 20)]);
    expect(removable()).toEqual([]);
    expect(dom.root.querySelectorAll(".edit-button:not([disabled])")).toHaveLength(0);
  });

  it("offers no transfer to the owner of a one-member group, and dismisses only after yes", async () => {
    const client = await open([member("me", 100)]);
    expect(button("Transfer ownership")).toBeUndefined();
    await click("Dismiss group");
    await answerQuestion(false);
    expect(client.dismissGroup).not.toHaveBeenCalled();
    await click("Dismiss group");
    await answerQuestion(true);
    expect(client.dismissGroup).toHaveBeenCalledWith("g1");
  });

  it("removes a member only after yes, then reloads the members", async () => {
    const client = await open([member("me", 100), member("n1", 20)]);
    const remove = async () => {
      await act(() => dom.root.querySelector<HTMLButtonElement>(".member-remove")?.click());
      await settle();
    };
    await remove();
    await answerQuestion(false);
    expect(client.kickGroupMember).not.toHaveBeenCalled();
    await remove();
    await answerQuestion(true);
    expect(client.kickGroupMember).toHaveBeenCalledWith({ groupID: "g1", reason: "", userIDList: ["n1"] });
    expect(client.getGroupMemberList).toHaveBeenCalledTimes(2);
  });

  it("sends mute all as a switch and transfers to the chosen member after yes", async () => {
    const client = await open([member("me", 100), member("n1", 20)]);
    const toggle = dom.root.querySelector<HTMLInputElement>("input[role='switch']");
    expect(toggle?.checked).toBe(false);
    await act(() => toggle?.click());
    await settle();
    expect(client.changeGroupMute).toHaveBeenCalledWith({ groupID: "g1", isMute: true });
    await click("Transfer ownership");
    const choice = [...dom.root.querySelectorAll<HTMLButtonElement>("button.contact-row")];
    expect(choice.map((row) => row.querySelector(".contact-name")?.textContent)).toEqual(["n1"]);
    await act(() => choice[0]?.click());
    await settle();
    await answerQuestion(true);
    expect(client.transferGroupOwner).toHaveBeenCalledWith({ groupID: "g1", newOwnerUserID: "n1" });
  });
});

describe("friend requests", () => {
  it("keeps a declined request with its status after the reload, and the sent section only when any", async () => {
    let result = 0;
    const client = fakeClient({
      getFriendApplicationListAsRecipient: () =>
        answer([{ fromUserID: "u7", fromNickname: "Ann", reqMsg: "hi\nthere", handleResult: result }]),
      refuseFriendApplication: () => {
        result = -1;
        return answer(null);
      },
    });
    const contacts = storeOf(client);
    await contacts.reloadApplications();
    await mount(<FriendRequestsPane contacts={contacts} close={() => undefined} />);
    expect(dom.root.textContent).not.toContain("Sent");
    await click("Decline");
    expect(client.refuseFriendApplication).toHaveBeenCalledWith({ toUserID: "u7", handleMsg: "" });
    expect(button("Accept")).toBeUndefined();
    expect(dom.root.querySelector(".row-status")?.textContent).toBe("Declined");
  });
});

describe("contact dialogs", () => {
  it("marks the own user and friends in search results, and a sent request", async () => {
    const client = fakeClient({
      getUsersInfo: () => answer([]),
      getFriendList: () => answer([{ userID: "f1", nickname: "Fay" }]),
    });
    const contacts = storeOf(client);
    await contacts.reloadFriends();
    const found = [
      { userID: "me", nickname: "Me", faceURL: "" },
      { userID: "f1", nickname: "Fay", faceURL: "" },
      { userID: "s1", nickname: "Sam", faceURL: "" },
    ];
    vi.spyOn(contacts, "searchUsers").mockResolvedValue(found);
    await mount(<AddContactDialog contacts={contacts} selfID="me" close={() => undefined} />);
    await type("input", "x");
    await click("Search");
    expect(
      [...dom.root.querySelectorAll(".contact-row .row-status")].map((status) => status.textContent),
    ).toEqual(["You", "Friend"]);
    await click("Add");
    expect(client.addFriend).toHaveBeenCalledWith({ toUserID: "s1", reqMsg: "" });
    expect(dom.root.textContent).toContain("Request sent ✓");
  });

  it('hints on its field instead of a second "Search" beside the button', async () => {
    await mount(<AddContactDialog contacts={storeOf(fakeClient())} selfID="me" close={() => undefined} />);
    const field = dom.root.querySelector("input")!;
    expect(field.placeholder).toBe("Nickname or user ID");
    expect(field.title).toBe("Search");
    // The title, the search button and the close button: no label over the field.
    expect(dom.root.textContent).toBe("Add contactSearchClose");
  });

  it("shows the join request as sent for a group needing approval, and editing clears it", async () => {
    const client = fakeClient();
    await mount(<JoinGroupDialog contacts={storeOf(client)} nav={nav} close={() => undefined} />);
    await type("input", " g9 ");
    await click("Join");
    expect(client.joinGroup).toHaveBeenCalledWith({ groupID: "g9", reqMsg: "", joinSource: 3 });
    expect(nav.openGroupChat).not.toHaveBeenCalled();
    expect(dom.root.textContent).toContain("Join request sent ✓");
    expect(button("Join")?.disabled).toBe(true);
    await type("input", "g10");
    expect(dom.root.textContent).not.toContain("Join request sent");
  });

  it("deletes a contact only after yes", async () => {
    const client = fakeClient();
    const close = vi.fn();
    const friend = { userID: "f1", nickname: "Fay", faceURL: "", remark: "" };
    await mount(<ContactDetailPane friend={friend} contacts={storeOf(client)} nav={nav} close={close} />);
    await click("Delete contact");
    await answerQuestion(false);
    expect(client.deleteFriend).not.toHaveBeenCalled();
    expect(close).not.toHaveBeenCalled();
    await click("Delete contact");
    await answerQuestion(true);
    expect(client.deleteFriend).toHaveBeenCalledWith("f1");
    expect(close).toHaveBeenCalled();
  });
});

import { render } from "preact";
import { act } from "preact/test-utils";
import { dom, settle } from "../ui/dom.test-support";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeClient } from "../contacts/contactsClient.test-support";
import { createContactsStore } from "../contacts/contactsStore";
import { confirmStore } from "../ui/confirmStore";
import { createChannelApi, readChannelRecord, type PlatformPost } from "./channelApi";
import { ChannelSettingsDialog } from "./ChannelSettingsDialog";
import { CreateChannelDialog } from "./CreateChannelDialog";

const { mount, button, click, type } = dom;
afterEach(() => {
  dom.unmount();
  confirmStore.get().pending?.answer(false);
});

// A channel service answering from a table of paths; every post is recorded.
function service(answers: Record<string, (body: Record<string, unknown>) => unknown>) {
  const posts: Array<[string, Record<string, unknown>]> = [];
  const post: PlatformPost = async (path, body) => {
    posts.push([path, body]);
    const answer = answers[path];
    if (!answer) throw new Error(`unexpected ${path}`);
    return answer(body);
  };
  return { api: createChannelApi(post), posts, paths: () => posts.map(([path]) => path) };
}

describe("channel record", () => {
  it.each<[string, Record<string, unknown>, Partial<ReturnType<typeof readChannelRecord>>]>([
    [
      "numbers from texts",
      { id: "12", subscriberCount: "x", adminRole: 3 },
      { id: 12, subscriberCount: 0, adminRole: 3 },
    ],
    [
      "absent fields",
      {},
      { id: 0, title: "", channelType: 1, reactionsEnabled: true, allowMemberShare: true, isAdmin: false },
    ],
    [
      "null fields",
      { channelType: null, reactionsEnabled: null, allowMemberShare: null, signMessages: null },
      { channelType: 1, reactionsEnabled: true, allowMemberShare: true, signMessages: false },
    ],
    [
      "values of the wrong kind",
      { title: 5, isAdmin: "true", reactionsEnabled: "false", channelType: "2" },
      { title: "", isAdmin: false, reactionsEnabled: false, channelType: 2 },
    ],
  ])("reads %s", (_case, reply, expected) => expect(readChannelRecord(reply)).toMatchObject(expected));
});

describe("CreateChannelDialog", () => {
  async function create(reply: Record<string, unknown>, username: string) {
    const { api, posts } = service({ "/channel/create": () => reply });
    const created = vi.fn();
    const close = vi.fn();
    const reloadGroups = vi.fn(() => Promise.reject(new Error("offline")));
    await mount(
      <CreateChannelDialog api={api} contacts={{ reloadGroups }} created={created} close={close} />,
    );
    expect(button("Confirm")?.disabled).toBe(true);
    await type("input[name='title']", "  News ");
    await type("input[name='username']", username);
    await click("Private");
    await click("Confirm");
    return { body: posts[0]?.[1], created, close };
  }

  it("sends a typed username for a private channel and opens the new channel's conversation", async () => {
    const { body, created, close } = await create({ id: 4, imGroupId: "g4" }, " handle ");
    expect(body).toEqual({
      title: "News",
      description: "",
      username: "handle",
      avatarUrl: "",
      channelType: 2,
    });
    expect(created).toHaveBeenCalledWith("g4");
    expect(close).toHaveBeenCalled();
  });

  it("closes without opening a conversation when the reply names no IM group, and sends no empty username", async () => {
    const { body, created, close } = await create({ id: 4 }, "");
    expect(body).not.toHaveProperty("username");
    expect(created).not.toHaveBeenCalled();
    expect(close).toHaveBeenCalled();
  });
});

describe("ChannelSettingsDialog", () => {
  const contacts = createContactsStore({
    client: () => fakeClient(),
    selfID: () => "me",
    platformSearch: () => null,
  });
  async function open(
    record: Record<string, unknown>,
    update: (body: Record<string, unknown>) => unknown = () => null,
  ) {
    const backend = service({
      "/channel/get": () => ({ id: 7, imGroupId: "g7", title: "News", ...record }),
      "/channel/stats": () => ({ subscriberCount: 3, postCount: "9" }),
      "/channel/update": update,
      "/channel/delete": () => null,
      "/channel/leave": () => null,
    });
    const gone = vi.fn();
    await mount(
      <ChannelSettingsDialog
        groupID="g7"
        api={backend.api}
        contacts={contacts}
        selfID="me"
        close={() => undefined}
        gone={gone}
      />,
    );
    return { ...backend, gone };
  }

  it.each([
    ["the owner", { isAdmin: true, adminRole: 3, isSubscribed: true }, ["Delete channel"]],
    ["an admin", { isAdmin: true, adminRole: 1, isSubscribed: true }, ["Leave channel"]],
    ["a subscriber", { isSubscribed: true }, ["Leave channel"]],
    ["an outsider", { isSubscribed: false }, []],
  ])("offers %s the right last button", async (_who, record, shown) => {
    await open(record);
    expect(["Delete channel", "Leave channel"].filter((label) => button(label))).toEqual(shown);
  });

  it("deletes only after yes and reports the channel gone", async () => {
    const { paths, gone } = await open({ isAdmin: true, adminRole: 3, isSubscribed: true });
    await click("Delete channel");
    await act(() => confirmStore.get().pending?.answer(false));
    await settle();
    expect(paths()).not.toContain("/channel/delete");
    await click("Delete channel");
    await act(() => confirmStore.get().pending?.answer(true));
    await settle();
    expect(paths()).toContain("/channel/delete");
    expect(gone).toHaveBeenCalled();
  });

  it("rolls a failing switch back and shows the error", async () => {
    const { posts } = await open({ isAdmin: true, adminRole: 3 }, () => {
      throw new Error("refused");
    });
    const toggle = () => dom.root.querySelector<HTMLInputElement>("input[name='signMessages']");
    expect(toggle()?.checked).toBe(false);
    await act(() => toggle()?.click());
    await settle();
    expect(posts.at(-1)).toEqual(["/channel/update", { channelId: 7, signMessages: true }]);
    expect(toggle()?.checked).toBe(false);
    expect(dom.root.querySelector(".form-error")?.textContent).toBe("refused");
  });

  it("saves a private channel without a username, a public one with it", async () => {
    for (const [channelType, expected] of [
      [2, { channelId: 7, title: "News", description: "" }],
      [1, { channelId: 7, title: "News", description: "", username: "news" }],
    ] as const) {
      const { posts } = await open({ isAdmin: true, channelType, username: "news" });
      expect(!!dom.root.textContent?.includes("Public link")).toBe(channelType === 1);
      await click("Save");
      expect(posts.find(([path]) => path === "/channel/update")?.[1]).toEqual(expected);
      render(null, dom.root);
    }
  });

  it("shows a read-only channel to a subscriber, statistics included", async () => {
    await open({ isSubscribed: true });
    expect(button("Save")).toBeUndefined();
    expect(dom.root.querySelectorAll("input[role='switch']")).toHaveLength(0);
    expect(
      [...dom.root.querySelectorAll("input.text-input")].every(
        (input) => (input as HTMLInputElement).readOnly,
      ),
    ).toBe(true);
    expect(dom.root.querySelector(".stat-grid")?.textContent).toContain("9Posts");
  });

  it("shows the load failure with retry", async () => {
    let fail = true;
    const backend = service({
      "/channel/get": () => {
        // The command's error text, here an empty one.
        if (fail) return Promise.reject("");
        return { id: 7, title: "News" };
      },
      "/channel/stats": () => ({}),
    });
    await mount(
      <ChannelSettingsDialog
        groupID="g7"
        api={backend.api}
        contacts={contacts}
        selfID="me"
        close={() => undefined}
        gone={() => undefined}
      />,
    );
    expect(dom.root.textContent).toContain("Couldn't load channel settings");
    fail = false;
    await click("Retry");
    expect(dom.root.querySelector(".pane-name")?.textContent).toBe("News");
  });
});

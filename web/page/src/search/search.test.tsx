import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hitTarget, type SearchHit } from "../chat/chat";
import { translate } from "../i18n/locale";
import { globalSearch, NO_RESULTS, type ConversationHit, type SearchResults } from "./globalSearch";
import { SearchDialog } from "./SearchDialog";
import { advance, typeInto } from "./dialog.test-support";

const hit = (fields: Partial<SearchHit>): SearchHit => ({
  conversationID: "",
  conversationType: 1,
  messageList: [],
  ...fields,
});

describe("the conversation of a search hit", () => {
  it.each([
    [
      "a group hit with its groupID",
      hit({
        conversationID: "sg_9",
        conversationType: 3,
        messageList: [{ clientMsgID: "m", groupID: "g7" }],
      }),
      { groupID: "g7" },
    ],
    [
      "a group hit without groupID",
      hit({ conversationID: "sg_9", conversationType: 2, messageList: [{ clientMsgID: "m" }] }),
      { groupID: "9" },
    ],
    [
      "an own message",
      hit({
        conversationID: "si_1001_1002",
        messageList: [{ clientMsgID: "m", sendID: "1001", recvID: "1002" }],
      }),
      { userID: "1002" },
    ],
    [
      "a received message",
      hit({
        conversationID: "si_1001_1002",
        messageList: [{ clientMsgID: "m", sendID: "1002", recvID: "1001" }],
      }),
      { userID: "1002" },
    ],
    ["no message, own ID first", hit({ conversationID: "si_1001_bot_helper" }), { userID: "bot_helper" }],
    ["no message, own ID last", hit({ conversationID: "si_0999_1001" }), { userID: "0999" }],
    ["no message, own ID absent", hit({ conversationID: "si_a_b" }), { userID: "a_b" }],
  ])("%s", (_case, given, expected) => {
    expect(hitTarget(given, "1001")).toEqual(expected);
  });
});

describe("globalSearch", () => {
  it("asks the four sources at once and a failing one contributes nothing", async () => {
    const answer = (data: unknown) => Promise.resolve({ data, errCode: 0, errMsg: "", operationID: "" });
    const client = {
      searchFriends: vi.fn(() => Promise.reject(new Error("friends down"))),
      searchGroups: vi.fn(() => answer([{ groupID: "g1", groupName: "Team", memberCount: 3 }])),
      searchLocalMessages: vi.fn((param: { messageTypeList: number[] }) =>
        param.messageTypeList.includes(105)
          ? Promise.reject(new Error("files down"))
          : answer({ searchResultItems: [{ conversationID: "si_a_b", messageCount: 1, messageList: [{}] }] }),
      ),
    };
    const results = await globalSearch("tea", client as never);
    expect(results.contacts).toEqual([]);
    expect(results.files).toEqual([]);
    expect(results.groups).toEqual([{ groupID: "g1", groupName: "Team", faceURL: "", memberCount: 3 }]);
    expect(results.messages.map((entry) => entry.conversationID)).toEqual(["si_a_b"]);
    expect(client.searchFriends).toHaveBeenCalledWith({
      keywordList: ["tea"],
      isSearchUserID: true,
      isSearchNickname: true,
      isSearchRemark: true,
    });
    expect(client.searchGroups).toHaveBeenCalledWith({
      keywordList: ["tea"],
      isSearchGroupID: true,
      isSearchGroupName: true,
    });
    expect(client.searchLocalMessages.mock.calls.map(([param]) => param)).toEqual([
      { conversationID: "", keywordList: ["tea"], messageTypeList: [101, 106], pageIndex: 1, count: 60 },
      { conversationID: "", keywordList: ["tea"], messageTypeList: [105], pageIndex: 1, count: 60 },
    ]);
  });
});

const conversationHit = (fields: Partial<ConversationHit>): ConversationHit => ({
  conversationID: "si_1001_1002",
  conversationType: 1,
  showName: "Ben",
  faceURL: "",
  messageCount: 1,
  messageList: [],
  ...fields,
});

const RESULTS: SearchResults = {
  contacts: [{ userID: "1002", nickname: "Ben", remark: "", faceURL: "" }],
  groups: [{ groupID: "g1", groupName: "Team", faceURL: "", memberCount: 3 }],
  messages: [
    conversationHit({
      messageList: [{ clientMsgID: "m1", contentType: 101, textElem: { content: "tea at five" } }],
    }),
    conversationHit({ conversationID: "sg_g1", conversationType: 3, showName: "Team", messageCount: 4 }),
  ],
  files: [
    conversationHit({
      messageList: [{ clientMsgID: "f1", contentType: 105, fileElem: { fileName: "tea.pdf" } }],
      messageCount: 2,
    }),
  ],
};

describe("SearchDialog", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function mount(search: (keyword: string) => Promise<SearchResults>) {
    const root = document.createElement("div");
    document.body.append(root);
    const opened = { conversationID: "si_1001_1002" };
    const props = {
      close: vi.fn(),
      openChat: vi.fn(),
      search: vi.fn(search),
      open: {
        openConversationWithUser: vi.fn(async () => opened),
        openGroupConversation: vi.fn(async () => opened),
        openConversationOfHit: vi.fn(async () => opened),
      },
      context: { t: translate, selfID: "1001" },
    };
    await act(() => render(<SearchDialog {...props} />, root));
    const type = (text: string) => typeInto(root, text);
    const texts = (selector: string) => [...root.querySelectorAll(selector)].map((node) => node.textContent);
    const click = (selector: string, index = 0) =>
      act(async () => root.querySelectorAll<HTMLElement>(selector)[index]!.click());
    return { root, props, type, advance, texts, click };
  }

  it("hints while empty, searches once 250 ms after the last change, and shows each section", async () => {
    const dialog = await mount(async () => RESULTS);
    expect(dialog.texts(".search-state")).toEqual([translate("search_hint")]);
    await dialog.type("te");
    await dialog.advance(100);
    await dialog.type("tea");
    await dialog.advance(249);
    expect(dialog.props.search).not.toHaveBeenCalled();
    expect(dialog.texts(".search-state")).toEqual(["…"]);
    await dialog.advance(1);
    expect(dialog.props.search.mock.calls).toEqual([["tea"]]);
    expect(dialog.texts(".search-section-title")).toEqual(["Contacts", "Groups", "Messages", "Files"]);
    expect(dialog.texts(".result-subtitle")).toEqual([
      "ID: 1002",
      "3 members",
      "tea at five",
      "4 matches",
      "tea.pdf",
    ]);

    await dialog.click(".search-tab", 4);
    expect(dialog.texts(".search-section-title")).toEqual(["Files"]);

    await dialog.click(".search-clear");
    expect(dialog.root.querySelector("input")!.value).toBe("");
    expect(dialog.texts(".search-state")).toEqual([translate("search_hint")]);
    expect(dialog.root.querySelector(".search-clear")).toBeNull();
  });

  it("says no results when every source is empty", async () => {
    const dialog = await mount(async () => NO_RESULTS);
    await dialog.type("zzz");
    await dialog.advance(250);
    expect(dialog.texts(".search-state")).toEqual(["No results"]);
  });

  it("says no results on a tab whose section is empty while others have hits, and … while searching", async () => {
    let answer = Promise.resolve<SearchResults>({ ...RESULTS, files: [] });
    const dialog = await mount(() => answer);
    await dialog.click(".search-tab", 4);
    await dialog.type("tea");
    expect(dialog.texts(".search-state")).toEqual(["…"]);
    await dialog.advance(250);
    expect(dialog.texts(".search-section-title")).toEqual([]);
    expect(dialog.texts(".search-state")).toEqual(["No results"]);
    // Another tab with hits shows them and no note.
    await dialog.click(".search-tab", 1);
    expect(dialog.texts(".search-section-title")).toEqual(["Contacts"]);
    expect(dialog.texts(".search-state")).toEqual([]);
    // A search under way keeps the hits it has on screen.
    answer = new Promise(() => undefined);
    await dialog.type("teas");
    expect(dialog.texts(".search-section-title")).toEqual(["Contacts"]);
    expect(dialog.texts(".search-state")).toEqual([]);
  });

  it("opens a message hit's conversation and closes; a failure leaves it open and silent", async () => {
    const dialog = await mount(async () => RESULTS);
    await dialog.type("tea");
    await dialog.advance(250);
    dialog.props.open.openConversationOfHit.mockRejectedValueOnce(new Error("gone"));
    await dialog.click(".result-row", 2);
    await dialog.advance(0);
    expect(dialog.props.close).not.toHaveBeenCalled();
    expect(dialog.root.querySelector(".dialog-error")).toBeNull();

    await dialog.click(".result-row", 2);
    await dialog.advance(0);
    expect(dialog.props.open.openConversationOfHit).toHaveBeenLastCalledWith(RESULTS.messages[0]);
    expect(dialog.props.openChat).toHaveBeenCalledWith({ conversationID: "si_1001_1002" });
    expect(dialog.props.close).toHaveBeenCalledTimes(1);

    await act(() => void globalThis.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(dialog.props.close).toHaveBeenCalledTimes(2);
  });
});

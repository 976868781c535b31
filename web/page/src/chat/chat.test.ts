import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { translate } from "../i18n/locale";
import type { EventHandler } from "../core/client/imClient";
import { browserTimers } from "../time/timers";
import { createAlerts, createChime, pushUnreadBadge } from "./alerts";
import { createChat, type ChatClient } from "./chat";
import { createConversationStore, mergeEchoes, mergeRefresh } from "./conversationStore";
import { applyEdit, latestEdits, readEdit } from "./edits";
import { arrivedClear, conversationIdOf, type Conversation, type Message } from "./records";
import { createSelfStore } from "../main/selfStore";

const SELF = "u1002";
const PEER = "u1001";

const text = (id: string, content: string, extra: Partial<Message> = {}): Message => ({
  clientMsgID: id,
  sendID: PEER,
  recvID: SELF,
  sessionType: 1,
  contentType: 101,
  status: 2,
  sendTime: 1000,
  textElem: { content },
  ...extra,
});

const custom = (id: string, data: unknown, extra: Partial<Message> = {}): Message => ({
  ...text(id, ""),
  contentType: 110,
  textElem: undefined,
  customElem: { data: JSON.stringify(data) },
  ...extra,
});

const edit = (id: string, target: string, newText: string, at: number, from = PEER) =>
  custom(id, { customType: 934, data: { clientMsgId: target, text: newText, ex: "", at } }, { sendID: from });

const conversation = (id: string, extra: Partial<Conversation> = {}): Conversation => ({
  conversationID: id,
  ...extra,
});

type Call = { method: string; param: unknown };

// A core that answers history from a table and records every call.
function fakeClient() {
  const calls: Call[] = [];
  const handlers = new Map<string, EventHandler[]>();
  const answers: Record<string, (param: unknown) => unknown> = {};
  const method =
    (name: string) =>
    async (param?: unknown): Promise<{ data: unknown; operationID: string; event: string }> => {
      calls.push({ method: name, param });
      const answer = answers[name];
      return { data: answer ? await answer(param) : undefined, operationID: "1", event: name };
    };
  const names = [
    "getAdvancedHistoryMessageList",
    "setMessageLocalEx",
    "findMessageList",
    "getConversationListSplit",
    "getTotalUnreadMsgCount",
    "getOneConversation",
    "pinConversation",
    "deleteConversationAndDeleteAllMsg",
    "markConversationMessageAsRead",
  ];
  const client = Object.fromEntries(names.map((name) => [name, method(name)])) as unknown as ChatClient;
  client.on = (event, handler) => handlers.set(event, [...(handlers.get(event) ?? []), handler]);
  const emit = (event: string, data: unknown) => {
    for (const handler of handlers.get(event) ?? [])
      handler({ event, data, errCode: 0, errMsg: "", operationID: "1" });
  };
  return { client, calls, answers, emit, called: (name: string) => calls.filter((c) => c.method === name) };
}

function setup() {
  const fake = fakeClient();
  const indexed: number[] = [];
  const conversations = createConversationStore({ indexMedia: (list) => indexed.push(list.length) });
  const self = createSelfStore();
  self.mergeSelfInfo({ userID: SELF });
  const toasts: Array<[string, boolean]> = [];
  const notices: Array<{ conversationID: string; body: string }> = [];
  const logs: string[] = [];
  let focused: boolean | undefined = true;
  const contacts = { friends: vi.fn(), blacklist: vi.fn(), requests: vi.fn(), groups: vi.fn() };
  const chat = createChat({
    client: () => fake.client,
    conversations,
    self,
    timers: browserTimers,
    log: (line) => logs.push(line),
    showToast: (t, alert) => toasts.push([t, alert]),
    alerts: { notifyIncoming: async (notice) => void notices.push(notice) },
    windowFocused: async () => focused,
    text: () => ({ t: translate, selfID: SELF }),
    contacts,
  });
  chat.wireCoreEvents(fake.client);
  return {
    ...fake,
    chat,
    conversations,
    self,
    toasts,
    notices,
    logs,
    indexed,
    contacts,
    setFocus: (value: boolean | undefined) => (focused = value),
  };
}

const SI = conversationIdOf(text("x", ""));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("conversation list", () => {
  it("hides the wallet bot and orders pinned first, then newest, ties stable", () => {
    const { conversations } = setup();
    conversations.setConversationList([
      conversation("a", { latestMsgSendTime: 5 }),
      conversation("wallet", { userID: "isWalletBot", unreadCount: 3 }),
      conversation("b", { latestMsgSendTime: 5 }),
      conversation("p1", { isPinned: true, latestMsgSendTime: 1 }),
      conversation("c"),
      conversation("p2", { isPinned: true, latestMsgSendTime: 2 }),
    ]);
    const listed = () => conversations.store.get().conversationList.map((c) => c.conversationID);
    expect(listed()).toEqual(["p2", "p1", "a", "b", "c"]);
    conversations.upsertConversations([conversation("c", { latestMsgSendTime: 9 })]);
    expect(listed()).toEqual(["p2", "p1", "c", "a", "b"]);
    conversations.upsertConversations([conversation("wallet", { userID: "isWalletBot", unreadCount: -2 })]);
    expect(listed()).toEqual(["p2", "p1", "c", "a", "b"]);
  });

  it.each([
    [{ sessionType: 1, sendID: "b", recvID: "a" }, "si_a_b"],
    [{ sessionType: 1, sendID: "a", recvID: "b", groupID: "g" }, "si_a_b"],
    [{ sessionType: 3, sendID: "a", recvID: "", groupID: "g7" }, "sg_g7"],
    [{ sessionType: 4, sendID: "z", recvID: "B" }, "sn_B_z"],
  ])("conversationIdOf(%o) = %s", (fields, id) => {
    expect(conversationIdOf({ clientMsgID: "m", ...fields })).toBe(id);
  });
});

describe("message lists", () => {
  it("merges a reload with local echoes and keeps unchanged records and lists", () => {
    const sending = text("m2", "hi", { status: 1, sendID: SELF });
    const held = [text("m1", "a"), sending, text("m3", "failed", { status: 3, sendID: SELF })];
    // The reload still has m2 as sending elsewhere and lacks m3: the echo stays, m3 is kept at the end.
    const reload = [{ ...text("m1", "a") }, text("m2", "hi", { status: 1, sendID: SELF, seq: 4 })];
    const merged = mergeEchoes(held, reload);
    expect(merged[0]).toBe(held[0]);
    expect(merged.map((m) => m.clientMsgID)).toEqual(["m1", "m2", "m3"]);
    expect(
      mergeEchoes(
        held,
        held.map((m) => ({ ...m })),
      ),
    ).toBe(held);
    // Once the server has it as sent, the sent copy replaces the echo.
    const sent = mergeEchoes(held, [text("m1", "a"), { ...sending, status: 2, seq: 5 }]);
    expect(sent[1]?.status).toBe(2);
    // A failure report for a message still sending locally does not replace it.
    expect(mergeEchoes([sending], [{ ...sending, status: 3 }])[0]).toBe(sending);
  });

  // A refresh of the open thread answers its newest page; `whole` when that page holds every stored
  // message. Ids: o older rows the user scrolled back to, m the page's rows, n rows newer than the answer.
  const recalled = (id: string) => text(id, "", { contentType: 2101 });
  it.each<[string, Message[], Message[], boolean, string[]]>([
    [
      "older rows stay before the page; a new row takes its place in it",
      [text("o1", "o1"), text("o2", "o2"), text("m1", "m1"), text("m3", "m3")],
      [text("m1", "m1"), text("m2", "m2"), text("m3", "m3")],
      false,
      ["o1", "o2", "m1", "m2", "m3"],
    ],
    [
      "a changed and a recalled row take their place",
      [text("o1", "o1"), text("m1", "m1"), text("m2", "m2")],
      [text("m1", "m1 edited"), recalled("m2")],
      false,
      ["o1", "m1:m1 edited", "m2:recalled"],
    ],
    [
      "a row inside the page that is no longer stored goes",
      [text("o1", "o1"), text("m1", "m1"), text("m2", "m2"), text("m3", "m3")],
      [text("m1", "m1"), text("m3", "m3")],
      false,
      ["o1", "m1", "m3"],
    ],
    [
      "a row that arrived after the answer was read stays after it",
      [text("o1", "o1"), text("m1", "m1"), text("n1", "n1")],
      [text("m1", "m1")],
      false,
      ["o1", "m1", "n1"],
    ],
    [
      "a page holding every stored message leaves nothing before it",
      [text("o1", "o1"), text("m1", "m1")],
      [text("m1", "m1")],
      true,
      ["m1"],
    ],
    [
      "an empty answer (a cleared chat) leaves only what is being sent",
      [text("m1", "m1"), text("s1", "s1", { status: 1, sendID: SELF })],
      [],
      true,
      ["s1"],
    ],
  ])("refreshing the open thread: %s", (_name, held, answer, whole, expected) => {
    const merged = mergeRefresh(held, answer, whole);
    const shown = (m: Message) =>
      m.contentType === 2101
        ? `${m.clientMsgID}:recalled`
        : m.textElem?.content === m.clientMsgID
          ? m.clientMsgID
          : `${m.clientMsgID}:${m.textElem?.content}`;
    expect(merged.map(shown)).toEqual(expected);
    // Rows that did not change keep their records: nothing above the view is drawn again.
    for (const message of merged) {
      const before = held.find((m) => m.clientMsgID === message.clientMsgID);
      if (before && before.textElem?.content === message.textElem?.content) expect(message).toBe(before);
    }
    expect(mergeRefresh(held, held.slice(1), false)).toBe(held);
  });

  it("appends unknown, undeleted messages, keeps the newest 200 and indexes media first", () => {
    const { conversations, indexed } = setup();
    conversations.appendMessages("c", [text("m1", "a"), text("m1", "dup"), text("d", "x", { status: 4 })]);
    expect(conversations.messagesOf("c").map((m) => m.clientMsgID)).toEqual(["m1"]);
    conversations.appendMessages(
      "c",
      Array.from({ length: 250 }, (_, i) => text(`n${i}`, "x")),
    );
    const held = conversations.messagesOf("c");
    expect(held).toHaveLength(200);
    expect(held[199]?.clientMsgID).toBe("n249");
    expect(indexed).toEqual([3, 250]);
    conversations.updateMessage("c", { ...text("n249", "x"), status: 4 });
    expect(conversations.messagesOf("c")).toHaveLength(199);
  });

  // Pages put before and after the held messages, and other changes between them: what is known is
  // always what is held (a trimmed or removed message comes back; a page's own message is not taken twice).
  const ids = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => `${prefix}${i}`);
  it.each<[string, Array<[string, string[]]>, string[]]>([
    [
      "older page, then a known one appended",
      [
        ["before", ["o1", "o2"]],
        ["after", ["o1", "n1"]],
      ],
      ["o1", "o2", "m1", "n1"],
    ],
    [
      "a page repeating itself and the held ones",
      [
        ["before", ["o1", "o1", "m1"]],
        ["before", ["o1", "o0"]],
      ],
      ["o0", "o1", "m1"],
    ],
    [
      "a removed message comes back",
      [
        ["before", ["o1"]],
        ["remove", ["m1"]],
        ["after", ["m1"]],
      ],
      ["o1", "m1"],
    ],
    [
      "trimmed away, then loaded again as older",
      [
        ["after", ids("n", 250)],
        ["before", ["n0", "n50"]],
      ],
      ["n0", ...ids("n", 250).slice(50)],
    ],
  ])("%s", (_name, steps, expected) => {
    const { conversations } = setup();
    conversations.appendMessages("c", [text("m1", "a")]);
    for (const [step, list] of steps) {
      const messages = list.map((id) => text(id, id));
      if (step === "before") conversations.prependMessages("c", messages);
      if (step === "after") conversations.appendMessages("c", messages);
      if (step === "remove") conversations.removeMessage("c", list[0]!);
    }
    expect(conversations.messagesOf("c").map((m) => m.clientMsgID)).toEqual(expected);
  });
});

describe("history", () => {
  it("stores only the latest of two loads, even when the first answers last", async () => {
    const { chat, answers, conversations, logs } = setup();
    const pending: Array<(value: unknown) => void> = [];
    answers.getAdvancedHistoryMessageList = () => new Promise((resolve) => pending.push(resolve));
    const first = chat.loadHistory(conversation(SI));
    const second = chat.loadHistory(conversation(SI));
    pending[1]?.({ messageList: [text("new", "second", { seq: 2 })] });
    await second;
    pending[0]?.({ messageList: [text("old", "first", { seq: 1 })] });
    expect((await first).map((m) => m.clientMsgID)).toEqual(["old"]);
    expect(conversations.messagesOf(SI).map((m) => m.clientMsgID)).toEqual(["new"]);
    expect(logs.filter((line) => line.startsWith("history "))).toEqual([
      `history ${SI} n=1 newest=${PEER} seq=2 1000`,
      `history ${SI} n=1 newest=${PEER} seq=1 1000`,
    ]);
  });

  it("hides signals and edits, shows edited text and logs an unchanged newest once", async () => {
    const { chat, answers, conversations, logs, called } = setup();
    answers.getAdvancedHistoryMessageList = () => ({
      messageList: [
        text("m1", "before", { seq: 1 }),
        custom("sig", { customType: "botChatAction", action: "typing" }),
        edit("e1", "m1", "after", 50),
      ],
    });
    await chat.loadHistory(conversation(SI));
    await chat.loadHistory(conversation(SI));
    expect(conversations.messagesOf(SI).map((m) => m.textElem?.content)).toEqual(["after"]);
    expect(logs.filter((line) => line.startsWith("history "))).toHaveLength(1);
    await vi.runAllTimersAsync();
    expect(called("setMessageLocalEx")[0]?.param).toEqual({
      conversationID: SI,
      clientMsgID: "m1",
      localEx: JSON.stringify({ edited: { text: "after", ex: "", at: 50 } }),
    });
  });

  it("writes an edit whose target is not shown into the stored row", async () => {
    const { chat, answers, called } = setup();
    answers.findMessageList = () => ({
      findResultItems: [{ conversationID: SI, messageList: [text("far", "x")] }],
    });
    chat.handleNewMessages([edit("e9", "far", "fixed", 7)]);
    await vi.runAllTimersAsync();
    expect(called("findMessageList")[0]?.param).toEqual([{ conversationID: SI, clientMsgIDList: ["far"] }]);
    expect(called("setMessageLocalEx")).toHaveLength(1);
  });

  it("throttles thread refreshes to one load per 150 ms", async () => {
    const { chat, conversations, called } = setup();
    conversations.setCurrentConversation(conversation(SI));
    chat.refreshThread();
    chat.refreshThread();
    await vi.advanceTimersByTimeAsync(149);
    expect(called("getAdvancedHistoryMessageList")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    chat.refreshThread();
    await vi.advanceTimersByTimeAsync(150);
    expect(called("getAdvancedHistoryMessageList")).toHaveLength(2);
  });
});

describe("the open thread while the user reads older messages", () => {
  // The newest page holds 40 rows, m0..m39; the page before it o0..o9.
  const page = (prefix: string, count: number, first = 0) =>
    Array.from({ length: count }, (_, i) =>
      text(`${prefix}${first + i}`, `${prefix}${first + i}`, { sendTime: 1000 + first + i }),
    );
  const ids = (list: readonly Message[]) => list.map((m) => m.clientMsgID);
  const olderPage = ids(page("o", 10));

  // The thread opened and its older page loaded (after the failures given, each answered by a throw).
  async function reading(failures = 0) {
    const test = setup();
    const answer = { newest: page("m", 40), olderFailures: failures };
    test.answers.getAdvancedHistoryMessageList = (param) => {
      if (!(param as { startClientMsgID: string }).startClientMsgID) return { messageList: answer.newest };
      if (answer.olderFailures-- > 0) throw new Error("Network timeout error");
      // Storing the pulled page may announce the conversation.
      test.emit("OnConversationChanged", [conversation(SI)]);
      return { messageList: page("o", 10) };
    };
    await test.chat.openConversation(conversation(SI));
    return { ...test, answer, loadOlder: () => test.chat.loadOlder(conversation(SI), "m0") };
  }

  it.each<[string, (test: Awaited<ReturnType<typeof reading>>) => void, string[]]>([
    ["the conversation is announced unchanged", () => undefined, ids(page("m", 40))],
    [
      "a new message arrives",
      ({ answer, emit }) => {
        const arrived = text("n0", "n0", { sendTime: 2000 });
        answer.newest = [...answer.newest.slice(1), arrived];
        emit("OnRecvNewMessage", arrived);
        emit("OnConversationChanged", [conversation(SI)]);
      },
      [...ids(page("m", 40)), "n0"],
    ],
    [
      "a message of the newest page is recalled",
      ({ answer, emit }) => {
        answer.newest = [...answer.newest.slice(0, 39), text("m39", "", { contentType: 2101 })];
        emit("OnNewRecvMessageRevoked", { clientMsgID: "m39" });
      },
      ids(page("m", 40)),
    ],
  ])(
    "the older page stays, its records as they were (the view keeps its place), when %s",
    async (_name, change, newest) => {
      const test = await reading();
      await test.loadOlder();
      const older = test.conversations.messagesOf(SI).slice(0, 10);
      expect(ids(older)).toEqual(olderPage);
      change(test);
      await vi.runAllTimersAsync();
      const held = test.conversations.messagesOf(SI);
      expect(ids(held)).toEqual([...olderPage, ...newest]);
      held.slice(0, 10).forEach((message, i) => expect(message).toBe(older[i]));
      expect(test.called("getAdvancedHistoryMessageList").length).toBeGreaterThan(2);
    },
  );

  it("an older page that failed leaves the thread as it was; retried, it stays through the refresh after it", async () => {
    const test = await reading(1);
    const before = test.conversations.messagesOf(SI);
    await expect(test.loadOlder()).rejects.toThrow("Network timeout error");
    expect(test.conversations.messagesOf(SI)).toBe(before);
    await test.loadOlder();
    await vi.runAllTimersAsync();
    expect(ids(test.conversations.messagesOf(SI))).toEqual([...olderPage, ...ids(page("m", 40))]);
  });

  it("a message of the older page deleted on another device goes, a recalled one shows the recall", async () => {
    const test = await reading();
    await test.loadOlder();
    test.answers.findMessageList = () => ({
      findResultItems: [{ conversationID: SI, messageList: [text("o5", "", { contentType: 2101 })] }],
    });
    test.emit("OnMsgDeleted", text("o3", "o3"));
    test.emit("OnNewRecvMessageRevoked", { clientMsgID: "o5" });
    await vi.runAllTimersAsync();
    const held = test.conversations.messagesOf(SI);
    expect(ids(held)).toEqual([...olderPage.filter((id) => id !== "o3"), ...ids(page("m", 40))]);
    expect(held.find((m) => m.clientMsgID === "o5")?.contentType).toBe(2101);
  });

  it("an older page that answers once the chat was opened again is left out: no gap before the newest page", async () => {
    const test = await reading();
    await test.loadOlder();
    const answer = test.answers.getAdvancedHistoryMessageList!;
    let release = () => {};
    test.answers.getAdvancedHistoryMessageList = async (param) => {
      if ((param as { startClientMsgID: string }).startClientMsgID !== "o0") return answer(param);
      await new Promise<void>((resolve) => (release = resolve));
      return { messageList: page("p", 10) };
    };
    // The page before the older one is asked for, and the chat's row is clicked while it loads.
    const earlier = test.chat.loadOlder(conversation(SI), "o0");
    await test.chat.openConversation(conversation(SI));
    release();
    await earlier;
    expect(ids(test.conversations.messagesOf(SI))).toEqual(ids(page("m", 40)));
  });

  it.each([
    ["by its own load", false],
    ["by a refresh that overtakes its load", true],
  ])("left and opened again, the chat starts from its newest page %s", async (_name, overtaken) => {
    const test = await reading();
    await test.loadOlder();
    await test.chat.openConversation(conversation("si_u1002_u1003"));
    const answer = test.answers.getAdvancedHistoryMessageList!;
    let release = () => {};
    // Only the opening load waits.
    if (overtaken)
      test.answers.getAdvancedHistoryMessageList = async (param) => {
        test.answers.getAdvancedHistoryMessageList = answer;
        await new Promise<void>((resolve) => (release = resolve));
        return answer(param);
      };
    const opened = test.chat.openConversation(conversation(SI));
    if (overtaken) {
      test.emit("OnConversationChanged", [conversation(SI)]);
      await vi.runAllTimersAsync();
      release();
    }
    await opened;
    expect(ids(test.conversations.messagesOf(SI))).toEqual(ids(page("m", 40)));
  });
});

describe("edits", () => {
  const recorded = (at: number) => JSON.stringify({ edited: { text: "r", ex: "", at } });
  it.each([
    ["a newer edit by the author", text("m", "x", { localEx: recorded(5) }), edit("e", "m", "y", 6), true],
    ["an older edit", text("m", "x", { localEx: recorded(5) }), edit("e", "m", "y", 4), false],
    ["an edit of equal time", text("m", "x", { localEx: recorded(5) }), edit("e", "m", "y", 5), false],
    ["another member's edit", text("m", "x"), edit("e", "m", "y", 6, "u9"), false],
    ["an edit of a picture", { ...text("m", ""), contentType: 102 }, edit("e", "m", "y", 6), false],
    ["an edit of another message", text("other", "x"), edit("e", "m", "y", 6), false],
  ])("%s applies: %s", (_name, message, editMessage, applies) => {
    const read = readEdit(editMessage);
    expect(read).not.toBeNull();
    const edited = read && applyEdit(message, read);
    expect(edited !== null).toBe(applies);
    if (edited) expect(edited.textElem?.content).toBe("y");
  });

  it("an applied edit keeps the clear mark beside the edit it records", () => {
    const read = readEdit(edit("e", "m", "y", 6));
    const edited = read && applyEdit(text("m", "x", { localEx: '{"zqClear":1}' }), read);
    expect(edited && arrivedClear(edited)).toBe(true);
    expect(JSON.parse(edited?.localEx ?? "")).toEqual({ zqClear: 1, edited: { text: "y", ex: "", at: 6 } });
  });

  it("keeps the newest edit per message (first on ties), falls back to sendTime and survives bad JSON", () => {
    const edits = latestEdits([
      edit("a", "m", "one", 3),
      edit("b", "m", "two", 3),
      custom("c", { customType: 934, data: { clientMsgId: "n", text: "t" } }, { sendTime: 77 }),
      { ...custom("d", {}), customElem: { data: "{not json" } },
    ]);
    expect(edits.get("m")?.text).toBe("one");
    expect(edits.get("n")?.at).toBe(77);
    expect(readEdit(custom("e", { customType: 934, data: { text: "no target" } }))).toBeNull();
  });
});

describe("incoming messages", () => {
  it("appends by conversation, ignores the wallet bot, notifies for others' messages and reloads the list", async () => {
    const { emit, conversations, notices, called, logs } = setup();
    emit("OnRecvNewMessages", [
      text("m1", "hello", { senderNickname: "Ann" }),
      text("w", "coins", { sendID: "isWalletBot" }),
      text("own", "mine", { sendID: SELF, recvID: PEER }),
      { ...text("sys", ""), contentType: 1501 },
    ]);
    expect(conversations.messagesOf(SI).map((m) => m.clientMsgID)).toEqual(["m1", "own", "sys"]);
    expect(notices.map((n) => [n.conversationID, n.body])).toEqual([[SI, "hello"]]);
    expect(called("getConversationListSplit")).toHaveLength(1);
    expect(logs[logs.length - 4]).toBe(`msg in: ${PEER} type=101 m1`);
    expect(logs).toContain("evt OnRecvNewMessages (first)");
  });

  it("consumes bot signals: typing until the bot's message, one toast per answer, none from non-bots", async () => {
    const { emit, conversations, toasts } = setup();
    const bot = { sendID: "bot_7", recvID: SELF };
    const botConversation = conversationIdOf(text("x", "", bot));
    emit("OnRecvNewMessage", custom("t1", { customType: "botChatAction", action: "typing" }, bot));
    expect(conversations.store.get().typing[botConversation]).toBe(true);
    emit("OnRecvNewMessage", text("reply", "done", bot));
    expect(conversations.store.get().typing[botConversation]).toBe(false);
    const answer = { customType: "botCallbackAnswer", queryId: "q1", text: "Paid", showAlert: true };
    emit("OnRecvNewMessage", custom("a1", answer, bot));
    emit("OnRecvNewMessage", custom("a2", answer, bot));
    emit("OnRecvNewMessage", custom("a3", { ...answer, queryId: "q2", text: "Spoof" }, { sendID: PEER }));
    emit(
      "OnRecvNewMessage",
      custom("t2", { customType: "botChatAction", action: "typing" }, { sendID: PEER }),
    );
    expect(toasts).toEqual([["Paid", true]]);
    expect(conversations.store.get().typing[SI]).toBeUndefined();
    expect(conversations.messagesOf(botConversation).map((m) => m.clientMsgID)).toEqual(["reply"]);
    // The indicator lasts 6 s from the newest typing signal.
    const typing = () => conversations.store.get().typing[botConversation];
    emit("OnRecvNewMessage", custom("t3", { customType: "botChatAction", action: "typing" }, bot));
    await vi.advanceTimersByTimeAsync(3000);
    emit("OnRecvNewMessage", custom("t4", { customType: "botChatAction", action: "typing" }, bot));
    await vi.advanceTimersByTimeAsync(5999);
    expect(typing()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(typing()).toBe(false);
  });

  it("marks read receipts, typing states and reads the open conversation when focused", async () => {
    const { emit, conversations, called, setFocus } = setup();
    conversations.appendMessages(SI, [text("m1", "a", { sendID: SELF, recvID: PEER })]);
    emit("OnRecvC2CReadReceipt", [{ userID: PEER, msgIDList: ["m1"] }]);
    expect(conversations.messagesOf(SI)[0]?.isRead).toBe(true);
    conversations.appendMessages(
      SI,
      [2, 3, 4].map((seq) => text(`s${seq}`, "b", { sendID: SELF, seq })),
    );
    emit("OnRecvC2CReadReceipt", [{ markAsReadUserID: PEER, conversationID: SI, seqs: [2], hasReadSeq: 3 }]);
    expect(conversations.messagesOf(SI).map((m) => m.isRead === true)).toEqual([true, true, true, false]);
    emit("OnConversationUserInputStatusChanged", { conversationID: SI, platformIDs: [5] });
    expect(conversations.store.get().typing[SI]).toBe(true);
    conversations.setCurrentConversation(conversation(SI));
    setFocus(false);
    emit("OnConversationChanged", [conversation(SI, { unreadCount: 2 })]);
    await vi.runAllTimersAsync();
    expect(called("markConversationMessageAsRead")).toHaveLength(0);
    setFocus(undefined);
    emit("OnConversationChanged", [conversation(SI, { unreadCount: 2 })]);
    await vi.runAllTimersAsync();
    expect(called("markConversationMessageAsRead")).toHaveLength(1);
  });
});

describe("alerts", () => {
  it.each([
    // focused, same conversation, permission → chime, notification
    [true, true, true, false, false],
    [true, false, true, true, true],
    [false, true, true, true, true],
    [undefined, true, false, true, false],
  ])(
    "focused=%s active=%s granted=%s: chime %s, notification %s",
    async (focus, active, granted, chimes, shows) => {
      const chime = vi.fn();
      const show = vi.fn();
      const alerts = createAlerts({
        notifications: {
          permission: () => (granted ? "granted" : "denied"),
          request: async () => "denied",
          shellPermitted: async () => false,
          show,
        },
        windowFocused: async () => focus,
        chime,
      });
      await alerts.requestNotificationPermission();
      await alerts.notifyIncoming({
        title: "A",
        body: "B",
        conversationID: "c",
        activeConversationID: active ? "c" : "d",
      });
      expect(chime).toHaveBeenCalledTimes(chimes ? 1 : 0);
      expect(show).toHaveBeenCalledTimes(shows ? 1 : 0);
    },
  );

  it("plays the two tones with their gains", () => {
    const ramps: Array<[number, number]> = [];
    const frequencies: number[] = [];
    const stops: number[] = [];
    const context = {
      state: "running",
      currentTime: 10,
      destination: {},
      createOscillator: () => ({
        frequency: {
          set value(v: number) {
            frequencies.push(v);
          },
        },
        connect: () => undefined,
        start: () => undefined,
        stop: (at: number) => stops.push(at),
      }),
      createGain: () => ({
        gain: {
          setValueAtTime: (v: number, t: number) => ramps.push([v, t]),
          exponentialRampToValueAtTime: (v: number, t: number) => ramps.push([v, t]),
        },
        connect: () => undefined,
      }),
    };
    createChime(() => context as unknown as AudioContext)();
    expect(frequencies).toEqual([1318.5, 1046.5]);
    expect(ramps.map(([v, t]) => [v, +t.toFixed(3)])).toEqual([
      [0.0001, 10],
      [0.22, 10.02],
      [0.0001, 10.16],
      [0.0001, 10.13],
      [0.22, 10.15],
      [0.0001, 10.41],
    ]);
    expect(stops.map((t) => +t.toFixed(3))).toEqual([10.18, 10.43]);
  });

  it("lays no chime over one still sounding (a burst of messages chimes once)", () => {
    let oscillators = 0;
    const node = { connect: () => undefined, start: () => undefined, stop: () => undefined };
    const param = { setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined };
    const context = {
      state: "running",
      currentTime: 10,
      destination: {},
      createOscillator: () => {
        oscillators += 1;
        return { ...node, frequency: { value: 0 } };
      },
      createGain: () => ({ gain: param, connect: () => undefined }),
    };
    const chime = createChime(() => context as unknown as AudioContext);
    const played: number[] = [];
    for (const at of [10, 10, 10.2, 10.42, 10.43, 10.5, 11]) {
      context.currentTime = at;
      chime();
      played.push(oscillators / 2);
    }
    expect(played).toEqual([1, 1, 1, 1, 2, 2, 3]);
  });

  it("suspends the audio context once the last chime has ended, and resumes it for the next", async () => {
    const ended: Array<() => void> = [];
    const context = {
      state: "running",
      currentTime: 10,
      destination: {},
      createOscillator: () => ({
        frequency: { value: 0 },
        connect: () => undefined,
        start: () => undefined,
        stop: () => undefined,
        set onended(listener: () => void) {
          ended.push(listener);
        },
      }),
      createGain: () => ({
        gain: { setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined },
        connect: () => undefined,
      }),
      suspend: vi.fn(async () => void (context.state = "suspended")),
      resume: vi.fn(async () => void (context.state = "running")),
    };
    const chime = createChime(() => context as unknown as AudioContext);
    chime();
    context.currentTime = 10.2;
    ended[0]!(); // the first tone ends while the second sounds
    expect(context.suspend).not.toHaveBeenCalled();
    context.currentTime = 10.43;
    ended[1]!();
    expect(context.suspend).toHaveBeenCalledTimes(1);
    await Promise.resolve();
    chime();
    expect(context.resume).toHaveBeenCalledTimes(1);
    expect(ended).toHaveLength(4);
  });

  it("sends the badge the rows' sum without the wallet bot's unread, and only on change (first value always)", () => {
    const { conversations } = setup();
    const sent: number[] = [];
    const stop = pushUnreadBadge(conversations.store, async (count) => sent.push(count));
    conversations.setConversationList([
      conversation("a", { unreadCount: 5 }),
      conversation("wallet", { userID: "isWalletBot", unreadCount: 3 }),
    ]);
    for (const unreadCount of [5, 4]) conversations.upsertConversations([conversation("a", { unreadCount })]);
    stop();
    expect(sent).toEqual([0, 5, 4]);
  });

  it("shows what the rows count: a row below 0 or set not to notify adds none", () => {
    const { conversations, emit } = setup();
    const sent: number[] = [];
    const stop = pushUnreadBadge(conversations.store, async (count) => sent.push(count));
    emit("OnConversationChanged", [
      conversation("a", { unreadCount: -1 }),
      conversation("b", { unreadCount: 1 }),
      conversation("muted", { unreadCount: 4, recvMsgOpt: 2 }),
    ]);
    emit("OnConversationChanged", [conversation("a", { unreadCount: 2 })]);
    stop();
    expect(sent).toEqual([0, 1, 3]);
  });
});

describe("the clear mark", () => {
  it.each([
    ["marked by the core", '{"zqClear":1}', true],
    ["beside a recorded edit", '{"edited":{"text":"t","ex":"","at":1},"zqClear":1}', true],
    ["an edit alone", '{"edited":{"text":"t","ex":"","at":1}}', false],
    ["nothing", "", false],
    ["not JSON", "zqClear", false],
  ])("%s: %s", (_name, localEx, clear) => {
    expect(arrivedClear({ localEx })).toBe(clear);
  });
});

describe("contacts reloaded on the core's events", () => {
  it.each<[string, "friends" | "blacklist" | "requests" | "groups"]>([
    ["OnFriendAdded", "friends"],
    ["OnFriendDeleted", "friends"],
    ["OnFriendInfoChanged", "friends"],
    ["OnBlackAdded", "blacklist"],
    ["OnBlackDeleted", "blacklist"],
    ["OnFriendApplicationAdded", "requests"],
    ["OnFriendApplicationAccepted", "requests"],
    ["OnFriendApplicationRejected", "requests"],
    ["OnFriendApplicationDeleted", "requests"],
    ["OnJoinedGroupAdded", "groups"],
    ["OnJoinedGroupDeleted", "groups"],
    ["OnGroupInfoChanged", "groups"],
    ["OnGroupDismissed", "groups"],
  ])("%s reloads the %s, nothing else", (event, list) => {
    const { emit, contacts } = setup();
    emit(event, "{}");
    const reloaded = Object.entries(contacts)
      .filter(([, reload]) => reload.mock.calls.length > 0)
      .map(([name, reload]) => [name, reload.mock.calls.length]);
    expect(reloaded).toEqual([[list, 1]]);
  });
});

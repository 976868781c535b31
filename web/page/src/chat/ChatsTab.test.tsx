import { act } from "preact/test-utils";
import { translate } from "../i18n/locale";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeCore } from "../core/fakeCore.test-support";
import { deferred, installFakeCore, type Deferred } from "../login/loginFakes.test-support";
import { safetyNumbers } from "../login/safetyNumber";
import { selfStore } from "../main/selfStore";
import { dom, settle } from "../ui/dom.test-support";
import { ChatsTab, type ChatsTabProps } from "./ChatsTab";
import { composer } from "../composer/page";
import { FailedSend } from "../composer/send";
import { composerSlot, setComposerSlot } from "./composerSlot";
import { LockDetailsDialog, SafetyNumberDialog } from "./E2eeDialogs";
import { layOutThreads } from "./threadGeometry.test-support";
import { conversationStore } from "./page";
import type { Conversation, Message } from "./records";

const ADA = { conversationID: "si_ada_me", conversationType: 1, userID: "ada", showName: "Ada" };
const BOB = { conversationID: "si_bob_me", conversationType: 1, userID: "bob", showName: "Bob" };
const BOT = { conversationID: "si_bot_7_me", conversationType: 1, userID: "bot_7", showName: "Helper" };
const NEWS = { conversationID: "sg_news", conversationType: 3, groupID: "news", showName: "News" };
const CHANGED = "Your security code with Ada changed.";
const DIGITS = "123456789012345678901234567890123456789012345678901234567890";

const lock = () => dom.root.querySelector(".thread-lock");
const banner = () => dom.root.querySelector(".safety-banner");
const message = (clientMsgID: string, sendID: string) =>
  ({ clientMsgID, sendID, recvID: sendID === "me" ? "ada" : "me", contentType: 101, seq: 0 }) as Message;
// The timeline line the safety check puts into the conversation (never sent).
const safetyEntry = {
  clientMsgID: "safety-1",
  sendID: "me",
  recvID: "ada",
  contentType: 110,
  sendTime: Date.now(),
  customElem: { data: JSON.stringify({ customType: 933, data: { name: "Ada" } }), description: CHANGED },
};

// The IM core answers e2eeConversationEncrypted from `encryptedAnswer`; every question is kept.
let core: FakeCore;
let encryptedAnswer: (conversationID: string) => unknown;
const encryptedAsked: string[] = [];
const renderComposer = composerSlot.render;

beforeEach(() => {
  core = installFakeCore();
  encryptedAsked.length = 0;
  encryptedAnswer = () => "1";
  core
    .on("e2eeConversationEncrypted", (id) => {
      encryptedAsked.push(String(id));
      return encryptedAnswer(String(id));
    })
    .on("e2eeConversationOpened", () => "")
    .on("getSpecifiedGroupMembersInfo", () => "[]");
  selfStore.mergeSelfInfo({ userID: "me" });
  // The composer area: a marker, with the bars the chat screen puts above it.
  setComposerSlot({ render: (_conversation, above) => <div class="composer">{above}</div> });
});
afterEach(() => {
  dom.unmount();
  conversationStore.reset();
  vi.restoreAllMocks();
  core.uninstall();
  setComposerSlot({ render: renderComposer });
});

async function open(conversation: Conversation, props: Partial<ChatsTabProps> = {}) {
  conversationStore.upsertConversations([conversation]);
  conversationStore.setCurrentConversation(conversation);
  await dom.mount(<ChatsTab signOut={async () => undefined} {...props} />);
}

async function switchTo(conversation: Conversation) {
  await act(() => {
    conversationStore.upsertConversations([conversation]);
    conversationStore.setCurrentConversation(conversation);
  });
  await settle();
}

describe("the open conversation's lock indicator", () => {
  beforeEach(() => {
    vi.spyOn(safetyNumbers, "checkSafetyChange").mockResolvedValue({ changed: false });
  });

  it("follows a conversation the peer's sealed messages made encrypted while it is open; own messages ask nothing", async () => {
    let encrypted = "0";
    encryptedAnswer = () => encrypted;
    await open(ADA);
    expect(encryptedAsked).toEqual(["si_ada_me"]);
    expect(lock()).not.toBeNull();

    await act(() => conversationStore.appendMessages(ADA.conversationID, [message("own-1", "me")]));
    await settle();
    expect(encryptedAsked).toHaveLength(1);

    encrypted = "1";
    await act(() => conversationStore.appendMessages(ADA.conversationID, [message("ada-1", "ada")]));
    await settle();
    expect(encryptedAsked).toHaveLength(2);
    expect(lock()).toBeNull();

    // Once it shows as encrypted, later messages do not ask again.
    await act(() => conversationStore.appendMessages(ADA.conversationID, [message("ada-2", "ada")]));
    await settle();
    expect(encryptedAsked).toHaveLength(2);
  });

  it.each([
    ["an open lock", "0", "1", false],
    ["a closed lock", "1", "0", true],
  ])(
    "keeps the new conversation's lock when %s answered for the previous one arrives late",
    async (_case, late, current, lockShown) => {
      const answers = new Map<string, Deferred<string>>();
      encryptedAnswer = (id) => {
        answers.set(id, deferred<string>());
        return answers.get(id)!.promise;
      };
      const adaSafety = deferred<{ changed: boolean; entry?: unknown }>();
      vi.mocked(safetyNumbers.checkSafetyChange).mockImplementation((conversation) =>
        conversation.conversationID === ADA.conversationID
          ? adaSafety.promise
          : Promise.resolve({ changed: false }),
      );
      await open(ADA);
      await switchTo(BOB);
      expect(encryptedAsked).toEqual([ADA.conversationID, BOB.conversationID]);

      answers.get(BOB.conversationID)!.resolve(current);
      await settle();
      answers.get(ADA.conversationID)!.resolve(late);
      adaSafety.resolve({ changed: true, entry: safetyEntry });
      await settle();
      expect(!!lock()).toBe(lockShown);
      // The previous conversation's safety answer is dropped: no banner here, no line put into it.
      expect(banner()).toBeNull();
      expect(conversationStore.messagesOf(ADA.conversationID)).toEqual([]);
    },
  );

  it("shows the open lock on a row that came clear into the conversation, and on no other", async () => {
    await open(ADA);
    const clear = { ...message("clear-1", "ada"), localEx: '{"zqClear":1}' };
    await act(() =>
      conversationStore.appendMessages(ADA.conversationID, [clear, message("sealed-1", "ada")]),
    );
    await settle();
    const mark = (id: string) => dom.root.querySelector(`[data-msg-id="${id}"] .msg-clear`);
    expect(mark("clear-1")?.textContent).toBe("🔓");
    expect(mark("clear-1")?.getAttribute("title")).toBe(translate("e2ee_not_encrypted_tip"));
    expect(mark("sealed-1")).toBeNull();
  });

  it("never shows the lock or the banner in a bot chat, nor asks for either", async () => {
    encryptedAnswer = () => "0";
    vi.mocked(safetyNumbers.checkSafetyChange).mockResolvedValue({ changed: true, entry: safetyEntry });
    await open(BOT);
    await act(() => conversationStore.appendMessages(BOT.conversationID, [message("b-1", "bot_7")]));
    await settle();
    expect(encryptedAsked).toEqual([]);
    expect(safetyNumbers.checkSafetyChange).not.toHaveBeenCalled();
    expect(lock()).toBeNull();
    expect(banner()).toBeNull();
    expect(dom.root.querySelector(".composer")).not.toBeNull();
  });
});

describe("the safety-number banner and dialog", () => {
  it("shows the banner over the composer; it and the timeline line open the dialog, whose closing acknowledges the digits", async () => {
    vi.spyOn(safetyNumbers, "checkSafetyChange").mockResolvedValue({ changed: true, entry: safetyEntry });
    vi.spyOn(safetyNumbers, "safetyNumberStatus").mockResolvedValue({ number: DIGITS, changed: true });
    const acknowledge = vi.spyOn(safetyNumbers, "acknowledgeSafetyNumber");
    await open(ADA);
    expect(safetyNumbers.checkSafetyChange).toHaveBeenCalledWith(ADA, "Ada", "me");
    expect(dom.root.querySelector(".composer .safety-banner")?.textContent).toBe(`🛡 ${CHANGED} ›`);
    expect(conversationStore.messagesOf(ADA.conversationID).map((entry) => entry.clientMsgID)).toEqual([
      "safety-1",
    ]);

    await act(() => (banner() as HTMLElement).click());
    await settle();
    expect(banner()).toBeNull();
    const dialog = dom.root.querySelector<HTMLElement>("[role=dialog]")!;
    expect(dialog.querySelector(".dialog-title")?.textContent).toBe("Security code");
    expect(dialog.querySelector(".dialog-subtitle")?.textContent).toBe("Ada");
    expect(dialog.querySelector("strong")?.textContent).toBe(CHANGED);
    expect([...dialog.querySelectorAll(".safety-digits span")].map((group) => group.textContent)).toEqual(
      DIGITS.match(/.{5}/g),
    );
    const qr = dialog.querySelector<HTMLImageElement>(".safety-qr")!;
    expect([qr.width, qr.height, qr.src.startsWith("data:image/svg+xml")]).toEqual([200, 200, true]);
    expect(acknowledge).not.toHaveBeenCalled();
    await dom.click("Close");
    expect(acknowledge).toHaveBeenCalledWith(ADA.conversationID, DIGITS);
    expect(dom.root.querySelector("[role=dialog]")).toBeNull();

    await act(() => dom.root.querySelector<HTMLElement>(".system-row--action")!.click());
    await settle();
    expect(dom.root.querySelector("[role=dialog] .dialog-title")?.textContent).toBe("Security code");
  });

  it("says the chat is not encrypted without digits, and closing acknowledges nothing", async () => {
    vi.spyOn(safetyNumbers, "safetyNumberStatus").mockResolvedValue({ number: "", changed: false });
    const acknowledge = vi.spyOn(safetyNumbers, "acknowledgeSafetyNumber");
    const close = vi.fn();
    await dom.mount(<SafetyNumberDialog conversationID={ADA.conversationID} peerName="Ada" close={close} />);
    expect(dom.root.querySelector("[role=dialog] p:not(.dialog-subtitle)")?.textContent).toBe(
      "This chat is not end-to-end encrypted yet.",
    );
    expect(dom.root.querySelector(".safety-digits, .safety-qr")).toBeNull();
    await dom.click("Close");
    expect(close).toHaveBeenCalledTimes(1);
    expect(acknowledge).not.toHaveBeenCalled();
  });
});

describe("LockDetailsDialog", () => {
  const locked = message("m-9", "ada");

  it.each([
    [
      '{"state":"resend","generation":3,"step":-1,"fingerprint":"ab12","heldGeneration":2}',
      ["This device could not open the message, so it asked the sender to send it again."],
      ["Message key: 3.-1 · ab12", "This device: 2.0"],
    ],
    [
      '{"state":"unavailable","generation":0,"heldGeneration":4,"heldStep":7,"heldFingerprint":"ff"}',
      ["This message cannot be opened on this device."],
      ["This device: 4.7 · ff"],
    ],
    [
      '{"state":"gone","generation":5,"step":1}',
      ["This message could not be opened yet."],
      ["Message key: 5.1"],
    ],
    ["", ["This message could not be opened yet."], []],
    ["not json", ["This message could not be opened yet."], []],
  ])("explains the status %j", async (answer, explanation, positions) => {
    core.on("e2eeMessageStatus", () => answer);
    await dom.mount(
      <LockDetailsDialog conversationID={ADA.conversationID} message={locked} close={vi.fn()} />,
    );
    expect(core.callsOf("e2eeMessageStatus").at(-1)).toEqual([ADA.conversationID, "m-9"]);
    const texts = (selector: string) =>
      [...dom.root.querySelectorAll(selector)].map((node) => node.textContent);
    expect(texts("[role=dialog] p:not(.dialog-footnote)")).toEqual(explanation);
    expect(texts(".dialog-footnote")).toEqual(positions);
  });

  it("retries the conversation's locked messages and closes; cancel only closes", async () => {
    core.on("e2eeMessageStatus", () => '{"state":"syncing"}').on("e2eeRetryConversation", () => "");
    const close = vi.fn();
    await dom.mount(<LockDetailsDialog conversationID={ADA.conversationID} message={locked} close={close} />);
    await dom.click("Cancel");
    expect(close).toHaveBeenCalledTimes(1);
    expect(core.callsOf("e2eeRetryConversation")).toEqual([]);
    await dom.click("Try again");
    expect(close).toHaveBeenCalledTimes(2);
    expect(core.callsOf("e2eeRetryConversation").at(-1)).toEqual([ADA.conversationID]);
  });
});

describe("a channel's composer", () => {
  const channels = new Set(["news"]);
  const composer = () => dom.root.querySelector(".composer");
  const readOnly = () => dom.root.querySelector(".readonly-bar")?.textContent;

  it.each([
    ["an owner", true, () => '[{"userID":"me","roleLevel":100}]'],
    ["an admin", true, () => '[{"userID":"me","roleLevel":60}]'],
    ["a member", false, () => '[{"userID":"me","roleLevel":20}]'],
    ["no own record", false, () => "[]"],
    [
      "a failed lookup",
      false,
      () => {
        throw new Error("offline");
      },
    ],
  ])("%s: composer shown %s", async (_case, writes, answer) => {
    core.on("getSpecifiedGroupMembersInfo", answer);
    await open(NEWS, { channelGroupIDs: channels });
    expect(core.callsOf("getSpecifiedGroupMembersInfo").at(-1)).toEqual(["news", '["me"]']);
    expect(!!composer()).toBe(writes);
    expect(readOnly()).toBe(writes ? undefined : "Only admins can post in this channel");
  });

  it("shows the read-only bar until the role is known", async () => {
    const role = deferred<string>();
    core.on("getSpecifiedGroupMembersInfo", () => role.promise);
    await open(NEWS, { channelGroupIDs: channels });
    expect(readOnly()).toBe("Only admins can post in this channel");
    role.resolve('[{"userID":"me","roleLevel":60}]');
    await settle();
    expect(readOnly()).toBeUndefined();
    expect(composer()).not.toBeNull();
  });
});

describe("the line saying older messages could not be loaded", () => {
  beforeEach(() => {
    vi.spyOn(safetyNumbers, "checkSafetyChange").mockResolvedValue({ changed: false });
  });

  const failedLine = () => dom.root.querySelector(".older-failed");
  const scrollToTop = async () => {
    const list = dom.root.querySelector(".msg-list") as HTMLElement;
    list.scrollTop = 0;
    await act(() => void list.dispatchEvent(new Event("scroll")));
    await settle();
  };

  // Ada's older page is asked for and fails, before or after Bob's chat is opened.
  it.each([
    ["before", false],
    ["after", true],
  ])(
    "belongs to its chat: Ada's older page failing %s Bob's chat opens shows nothing in Bob's",
    async (_name, late) => {
      const asked: string[] = [];
      const adaOlder = deferred<string>();
      core.on("getAdvancedHistoryMessageList", (query) => {
        const id = String(JSON.parse(String(query)).conversationID);
        asked.push(id);
        return id === ADA.conversationID ? adaOlder.promise : JSON.stringify({ messageList: [] });
      });
      conversationStore.appendMessages(ADA.conversationID, [
        message("ada-1", "ada"),
        message("ada-2", "ada"),
      ]);
      conversationStore.appendMessages(BOB.conversationID, [
        message("bob-1", "bob"),
        message("bob-2", "bob"),
      ]);
      await open(ADA);
      await scrollToTop();
      expect(asked).toEqual([ADA.conversationID]);
      const fail = async () => {
        adaOlder.reject({ errCode: 10001, errMsg: "Network timeout error", operationID: "1" });
        await settle();
      };
      if (!late) {
        await fail();
        expect(failedLine()).not.toBeNull();
      }
      await switchTo(BOB);
      expect(failedLine()).toBeNull();
      // Bob's own older page is asked for at once, whatever Ada's does.
      await scrollToTop();
      expect(asked).toEqual([ADA.conversationID, BOB.conversationID]);
      if (late) await fail();
      expect(failedLine()).toBeNull();
    },
  );
});

describe("the thread's message menu", () => {
  beforeEach(() => {
    vi.spyOn(safetyNumbers, "checkSafetyChange").mockResolvedValue({ changed: false });
    core.on("deleteMessage", () => "");
  });
  afterEach(() => composer.setError(""));

  const failureLine = () => dom.root.querySelector(".composer-error");
  const rowIDs = () =>
    [...dom.root.querySelectorAll<HTMLElement>(".msg-row")].map((row) => row.dataset.msgId);

  // A picture's send failed and its line reports it; one message is deleted from its own menu.
  it.each([
    ["the failed message", "failed-1", false],
    ["another message", "ada-1", true],
  ])(
    "deleting %s (%s) from its menu: the line about the failed one stays: %s",
    async (_case, deleted, stays) => {
      const failed = { ...message("failed-1", "me"), status: 3 };
      conversationStore.appendMessages(ADA.conversationID, [message("ada-1", "ada"), failed]);
      await open(ADA);
      await act(() => composer.showFailure(new FailedSend("Network timeout error", failed)));
      expect(failureLine()?.textContent).toContain("No connection to the server");

      const row = dom.root.querySelector(`[data-msg-id="${deleted}"]`)!;
      await act(
        () => void row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
      );
      await dom.click("Delete");
      expect(core.callsOf("deleteMessage").at(-1)).toEqual([ADA.conversationID, deleted]);
      expect(rowIDs()).toEqual(["ada-1", "failed-1"].filter((id) => id !== deleted));
      expect(!!failureLine()).toBe(stays);
    },
  );
});

describe("opening the open conversation again", () => {
  // Ada's chat of 150 numbered messages, one day's, as the core pages them (40 at a time, oldest first).
  const history = Array.from({ length: 150 }, (_, n) => ({
    ...message(`m${n}`, n % 3 === 0 ? "me" : "ada"),
    sendTime: new Date(2026, 0, 15, 9).getTime() + n * 1000,
  }));
  let geometry: ReturnType<typeof layOutThreads>;
  beforeEach(() => {
    vi.spyOn(safetyNumbers, "checkSafetyChange").mockResolvedValue({ changed: false });
    core.on("getAdvancedHistoryMessageList", (query) => {
      const { conversationID, startClientMsgID, count } = JSON.parse(String(query));
      if (conversationID !== ADA.conversationID) return JSON.stringify({ messageList: [] });
      const end = startClientMsgID ? history.findIndex((m) => m.clientMsgID === startClientMsgID) : 150;
      return JSON.stringify({ messageList: history.slice(Math.max(0, end - count), end) });
    });
    geometry = layOutThreads();
  });
  afterEach(() => geometry.restore());

  const list = () => dom.root.querySelector<HTMLElement>(".msg-list")!;
  // The rows drawn (those near the view), and the messages the thread holds.
  const rows = () => [...dom.root.querySelectorAll<HTMLElement>(".msg-row")].map((row) => row.dataset.msgId);
  const held = () => conversationStore.messagesOf(ADA.conversationID).map((m) => m.clientMsgID);
  const clickRow = async (conversation: Conversation) => {
    await act(() =>
      dom.root.querySelector<HTMLElement>(`[data-conversation-id="${conversation.conversationID}"]`)!.click(),
    );
    await settle();
  };
  const scrollTo = async (top: number) => {
    list().scrollTop = top;
    await act(() => void list().dispatchEvent(new Event("scroll")));
    await settle();
  };

  it.each<[string, () => Promise<void>, string]>([
    ["its row is clicked again", () => clickRow(ADA), "m110"],
    [
      "another chat is opened, then it",
      async () => {
        await clickRow(BOB);
        await clickRow(ADA);
      },
      "m110",
    ],
    [
      "the chats tab is left and come back to",
      async () => {
        dom.unmount();
        await dom.mount(<ChatsTab signOut={async () => undefined} />);
      },
      "m0",
    ],
  ])(
    "after reading back to its first message, when %s, shows it at its end, and scrolling up reaches the first message again",
    async (_case, reopen, firstHeld) => {
      conversationStore.upsertConversations([ADA, BOB]);
      conversationStore.setMessages(ADA.conversationID, history);
      await open(ADA);
      // Read back to the top: the core has nothing before the first message.
      await scrollTo(0);
      expect(rows()[0]).toBe("m0");
      expect(core.callsOf("getAdvancedHistoryMessageList").at(-1)).toEqual([
        JSON.stringify({
          conversationID: ADA.conversationID,
          count: 40,
          startClientMsgID: "m0",
          viewType: 0,
        }),
      ]);

      await reopen();
      expect(geometry.fromEnd(list())).toBe(0);
      expect([held()[0], rows().at(-1)]).toEqual([firstHeld, "m149"]);

      // Up a view at a time, as a wheel turns, until the first message shows again.
      for (let turn = 0; turn < 60 && rows()[0] !== "m0"; turn++) await scrollTo(list().scrollTop - 600);
      expect(rows()[0]).toBe("m0");
      expect(held()).toEqual(history.map((m) => m.clientMsgID));
    },
  );
});

import { act } from "preact/test-utils";
import { translate } from "../i18n/locale";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { safetyNumbers } from "../login/safetyNumber";
import { selfStore } from "../main/selfStore";
import { dom, settle } from "../ui/dom.test-support";
import { ChatsTab } from "./ChatsTab";
import { conversationStore } from "./page";
import type { Message } from "./records";

const ADA = { conversationID: "si_ada_me", conversationType: 1, userID: "ada", showName: "Ada" };
const core = globalThis as Record<string, unknown>;

const lock = () => dom.root.querySelector(".thread-lock");
const message = (clientMsgID: string, sendID: string) =>
  ({ clientMsgID, sendID, recvID: sendID === "me" ? "ada" : "me", contentType: 101, seq: 0 }) as Message;

describe("the open conversation's lock indicator", () => {
  let encrypted = "0";
  const asked = vi.fn();
  beforeEach(async () => {
    encrypted = "0";
    asked.mockClear();
    core.e2eeConversationEncrypted = async (_op: string, id: string) => {
      asked(id);
      return [encrypted];
    };
    core.e2eeConversationOpened = async () => [""];
    vi.spyOn(safetyNumbers, "checkSafetyChange").mockResolvedValue({ changed: false, entry: null });
    selfStore.mergeSelfInfo({ userID: "me" });
    conversationStore.upsertConversations([ADA]);
    conversationStore.setCurrentConversation(ADA);
    await dom.mount(<ChatsTab signOut={async () => undefined} />);
  });
  afterEach(() => {
    dom.unmount();
    conversationStore.reset();
    vi.restoreAllMocks();
    delete core.e2eeConversationEncrypted;
    delete core.e2eeConversationOpened;
  });

  it("follows a conversation the peer's sealed messages made encrypted while it is open; own messages ask nothing", async () => {
    expect(asked.mock.calls).toEqual([["si_ada_me"]]);
    expect(lock()).not.toBeNull();

    await act(() => conversationStore.appendMessages(ADA.conversationID, [message("own-1", "me")]));
    await settle();
    expect(asked).toHaveBeenCalledTimes(1);

    encrypted = "1";
    await act(() => conversationStore.appendMessages(ADA.conversationID, [message("ada-1", "ada")]));
    await settle();
    expect(asked).toHaveBeenCalledTimes(2);
    expect(lock()).toBeNull();

    // Once it shows as encrypted, later messages do not ask again.
    await act(() => conversationStore.appendMessages(ADA.conversationID, [message("ada-2", "ada")]));
    await settle();
    expect(asked).toHaveBeenCalledTimes(2);
  });

  it("shows the open lock on a row that came clear into the conversation, and on no other", async () => {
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
});

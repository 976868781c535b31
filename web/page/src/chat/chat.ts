import type { CoreEventRecord } from "../core/contract";
import type { ImClient } from "../core/client/imClient";
import { errorText } from "../errorText";
import type { Timers } from "../time/timers";
import type { createAlerts } from "./alerts";
import { createBotSignals } from "./botSignals";
import type { ConversationStore } from "./conversationStore";
import { isEditMessage } from "./edits";
import { CORE_EVENT_NAMES } from "./events";
import { createHistory, type HistoryClient } from "./history";
import {
  asNumber,
  asRecord,
  asText,
  conversationIdOf,
  ContentType,
  selfIDOf,
  SessionType,
  singleConversationId,
  WALLET_BOT,
  type Conversation,
  type Message,
} from "./records";
import type { SelfStore } from "../main/selfStore";
import { messageSummary, type TextContext } from "./summary";

export type ChatClient = HistoryClient &
  Pick<
    ImClient,
    | "on"
    | "getConversationListSplit"
    | "getOneConversation"
    | "pinConversation"
    | "deleteConversationAndDeleteAllMsg"
    | "markConversationMessageAsRead"
  >;

/** What the contacts side reloads when the core reports a change (filled by the contacts screen). */
export interface ContactReloads {
  friends(): void;
  blacklist(): void;
  requests(): void;
  groups(): void;
}

export interface ChatDeps {
  client(): ChatClient;
  conversations: ConversationStore;
  self: SelfStore;
  timers: Timers;
  log(line: string): void;
  showToast(text: string, alert: boolean): void;
  alerts: Pick<ReturnType<typeof createAlerts>, "notifyIncoming">;
  /** Whether the window has the focus; undefined when that cannot be read. */
  windowFocused(): Promise<boolean | undefined>;
  text(): TextContext;
  contacts: ContactReloads;
}

// A receipt names the read messages by ID, or (as the core relays the server's tips) by their seqs and
// the highest seq read.
export function receiptMessageIDs(receipt: Record<string, unknown>, held: readonly Message[]): string[] {
  if (Array.isArray(receipt.msgIDList)) return receipt.msgIDList.map(asText);
  const seqs = new Set(Array.isArray(receipt.seqs) ? receipt.seqs.map(asNumber) : []);
  const upTo = asNumber(receipt.hasReadSeq);
  return held
    .filter((message) => {
      const seq = asNumber(message.seq);
      return seq > 0 && (seqs.has(seq) || seq <= upTo);
    })
    .map((message) => message.clientMsgID);
}

/** A conversation the local search found, with its matching messages first to last. */
export interface SearchHit {
  conversationID: string;
  conversationType: number;
  messageList: readonly Message[];
}

/** Where a search hit's conversation is: its group, else the other party of its first match. */
export function hitTarget(hit: SearchHit, selfID: string): { groupID: string } | { userID: string } {
  const first = hit.messageList[0];
  const { conversationID } = hit;
  if (hit.conversationType === SessionType.group || hit.conversationType === SessionType.superGroup)
    return { groupID: asText(first?.groupID) || conversationID.replace(/^sg_/, "") };
  const party = first ? (first.sendID === selfID ? asText(first.recvID) : asText(first.sendID)) : "";
  if (party !== "") return { userID: party };
  // Without a message the ID holds the sorted pair: the other one is what is left beside the own ID.
  const pair = conversationID.replace(/^si_/, "");
  if (selfID !== "" && pair.startsWith(`${selfID}_`)) return { userID: pair.slice(selfID.length + 1) };
  if (selfID !== "" && pair.endsWith(`_${selfID}`)) return { userID: pair.slice(0, -selfID.length - 1) };
  return { userID: pair };
}

const listOf = (data: unknown): Record<string, unknown>[] =>
  (Array.isArray(data) ? data : [data]).map(asRecord).filter((item) => item !== null);

// The page's model of the signed-in user's conversations: loads, the core's events, incoming messages
// with their edits and bot signals, read marking and alerts.
export function createChat(deps: ChatDeps) {
  const { conversations, self } = deps;
  const history = createHistory(deps);
  const botSignals = createBotSignals({
    timers: deps.timers,
    setTyping: (id, typing) => conversations.setTyping(id, typing),
    showToast: deps.showToast,
  });
  let wired = false;

  async function loadConversationList(): Promise<void> {
    const answer = await deps.client().getConversationListSplit({ offset: 0, count: 1000 });
    conversations.setConversationList(listOf(answer.data) as Conversation[]);
  }

  async function markConversationRead(conversation: Conversation): Promise<void> {
    await deps
      .client()
      .markConversationMessageAsRead(conversation.conversationID)
      .catch(() => undefined);
  }

  async function openConversation(sourceID: string, sessionType: number): Promise<Conversation> {
    const answer = await deps.client().getOneConversation({ sourceID, sessionType });
    const conversation = asRecord(answer.data) as Conversation | null;
    if (!conversation || asText(conversation.conversationID) === "")
      throw new Error("conversation not found");
    conversations.upsertConversations([conversation]);
    await history.loadHistory(conversation);
    return conversation;
  }

  function handleNewMessages(data: unknown): void {
    const messages = listOf(data) as Message[];
    const selfID = selfIDOf(self);
    for (const message of messages) {
      const sender = message.sendID === selfID ? "self" : asText(message.sendID);
      deps.log(
        `msg in: ${sender} type=${String(message.contentType)} ${asText(message.clientMsgID).slice(0, 8)}`,
      );
    }
    const batches = new Map<string, Message[]>();
    for (const message of messages) {
      if (message.sendID === WALLET_BOT) continue;
      const conversationID = conversationIdOf(message);
      if (botSignals.handle(message, conversationID)) continue;
      if (isEditMessage(message)) {
        history.consumeEdit(message, conversationID);
        continue;
      }
      batches.set(conversationID, [...(batches.get(conversationID) ?? []), message]);
    }
    for (const [conversationID, batch] of batches) {
      conversations.appendMessages(conversationID, batch);
      botSignals.clearTyping(conversationID);
    }
    const listed = new Set(conversations.store.get().conversationList.map((c) => c.conversationID));
    if ([...batches.keys()].some((id) => !listed.has(id))) {
      loadConversationList().catch((failure) =>
        deps.log(`conversation list reload failed: ${errorText(failure)}`),
      );
    }
    const activeID = conversations.store.get().currentConversation?.conversationID ?? "";
    for (const [conversationID, batch] of batches) {
      for (const message of batch) {
        if (message.sendID === selfID || asNumber(message.contentType) >= ContentType.firstSystem) continue;
        void deps.alerts.notifyIncoming({
          title: asText(message.senderNickname) || "New message",
          body: messageSummary(message, deps.text()),
          conversationID,
          activeConversationID: activeID,
        });
      }
    }
  }

  function handleConversationChanged(data: unknown): void {
    const changed = listOf(data) as Conversation[];
    conversations.upsertConversations(changed);
    const current = conversations.store.get().currentConversation;
    const mine = current && changed.find((c) => c.conversationID === current.conversationID);
    if (!mine) return;
    conversations.setCurrentConversation(mine);
    history.refreshThread();
    if (asNumber(mine.unreadCount) > 0) {
      void deps.windowFocused().then((focused) => {
        if (focused !== false) void markConversationRead(mine);
      });
    }
  }

  // The session and the main screen's parts handle the connection, sync, own-record and sign-out
  // events; these are the conversations' and messages' (the unread total is the rows' sum).
  function wireCoreEvents(client: ChatClient): void {
    if (wired) return;
    wired = true;
    const seen = new Set<string>();
    for (const name of CORE_EVENT_NAMES) {
      client.on(name, () => {
        if (seen.has(name)) return;
        seen.add(name);
        deps.log(`evt ${name} (first)`);
      });
    }
    const on = (names: string[], handler: (record: CoreEventRecord) => void) => {
      for (const name of names) client.on(name, handler);
    };
    on(["OnConversationChanged", "OnNewConversation"], (record) => handleConversationChanged(record.data));
    on(
      ["OnRecvNewMessages", "OnRecvNewMessage", "OnRecvOfflineNewMessages", "OnRecvOfflineNewMessage"],
      (record) => handleNewMessages(record.data),
    );
    on(["OnRecvOnlineOnlyMessages", "OnRecvOnlineOnlyMessage"], (record) => {
      for (const message of listOf(record.data) as Message[]) {
        if (isEditMessage(message)) history.consumeEdit(message, conversationIdOf(message));
      }
    });
    // A refresh covers the newest page only: a recalled or deleted message above it, among the older
    // ones the user scrolled back to, changes where it is.
    on(["OnNewRecvMessageRevoked"], (record) => {
      const id = asText(asRecord(record.data)?.clientMsgID);
      const current = conversations.store.get().currentConversation;
      if (current && id !== "")
        history
          .reloadMessage(current.conversationID, id)
          .catch((failure) => deps.log(`recalled message reload failed: ${errorText(failure)}`));
      history.refreshThread();
    });
    on(["OnMsgDeleted"], (record) => {
      for (const message of listOf(record.data) as Message[])
        conversations.removeMessage(conversationIdOf(message), message.clientMsgID);
      history.refreshThread();
    });
    on(["OnConversationUserInputStatusChanged"], (record) => {
      const change = asRecord(record.data);
      const id = asText(change?.conversationID);
      if (id === "") return;
      conversations.setTyping(id, Array.isArray(change?.platformIDs) && change.platformIDs.length > 0);
    });
    on(["OnRecvC2CReadReceipt"], (record) => {
      for (const receipt of listOf(record.data)) {
        const peer = asText(receipt.userID) || asText(receipt.markAsReadUserID);
        if (peer === "") continue;
        const conversationID = singleConversationId(selfIDOf(self), peer);
        conversations.markMessagesRead(
          conversationID,
          receiptMessageIDs(receipt, conversations.messagesOf(conversationID)),
        );
      }
    });
    on(["OnFriendAdded", "OnFriendDeleted", "OnFriendInfoChanged"], () => deps.contacts.friends());
    on(["OnBlackAdded", "OnBlackDeleted"], () => deps.contacts.blacklist());
    on(
      [
        "OnFriendApplicationAdded",
        "OnFriendApplicationAccepted",
        "OnFriendApplicationRejected",
        "OnFriendApplicationDeleted",
      ],
      () => deps.contacts.requests(),
    );
    on(["OnJoinedGroupAdded", "OnJoinedGroupDeleted", "OnGroupInfoChanged", "OnGroupDismissed"], () =>
      deps.contacts.groups(),
    );
  }

  /** Read marking when the window gains focus or the page becomes visible. */
  function markCurrentRead(): void {
    const current = conversations.store.get().currentConversation;
    if (current) void markConversationRead(current);
  }

  return {
    ...history,
    loadConversationList,
    markConversationRead,
    markCurrentRead,
    handleNewMessages,
    wireCoreEvents,
    openConversationWithUser: (userID: string) => openConversation(userID, 1),
    openGroupConversation: (groupID: string) => openConversation(groupID, 3),
    openConversationOfHit(hit: SearchHit): Promise<Conversation> {
      const target = hitTarget(hit, selfIDOf(self));
      return "groupID" in target ? openConversation(target.groupID, 3) : openConversation(target.userID, 1);
    },
    async pinConversation(conversation: Conversation, isPinned: boolean): Promise<void> {
      await deps.client().pinConversation({ conversationID: conversation.conversationID, isPinned });
    },
    async deleteConversation(conversation: Conversation): Promise<void> {
      await deps.client().deleteConversationAndDeleteAllMsg(conversation.conversationID);
      conversations.removeConversation(conversation.conversationID);
    },
    /** Opening: it becomes the current one, its history loads, then it is marked read. */
    async openConversation(conversation: Conversation): Promise<void> {
      conversations.setCurrentConversation(conversation);
      await history.loadHistory(conversation);
      await markConversationRead(conversation);
    },
    reset(): void {
      botSignals.reset();
      conversations.reset();
    },
  };
}

export type Chat = ReturnType<typeof createChat>;

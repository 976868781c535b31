import type { ImClient } from "../core/client/imClient";
import { errorText } from "../errorText";
import type { Timers } from "../time/timers";
import { isBotSignal } from "./botSignals";
import type { ConversationStore } from "./conversationStore";
import {
  applyEdit,
  createKeyedQueue,
  isEditMessage,
  latestEdits,
  readEdit,
  withRecordedEdit,
  type MessageEdit,
} from "./edits";
import { asRecord, asText, type Conversation, type Message } from "./records";

export const HISTORY_COUNT = 40;
export const REFRESH_THROTTLE_MS = 150;

export type HistoryClient = Pick<
  ImClient,
  "getAdvancedHistoryMessageList" | "setMessageLocalEx" | "findMessageList"
>;

export interface HistoryDeps {
  client(): HistoryClient;
  conversations: ConversationStore;
  timers: Timers;
  log(line: string): void;
}

/** The message list of a history answer (oldest first); anything else is empty. */
export function messageListOf(data: unknown): Message[] {
  const list = asRecord(data)?.messageList;
  return Array.isArray(list) ? (list.filter((item) => asRecord(item) !== null) as Message[]) : [];
}

/** A history page without signals and edit messages, each message showing its newest edit. */
export function shownHistory(list: readonly Message[], edits: Map<string, MessageEdit>) {
  const shown: Message[] = [];
  // The messages a newer edit changed, to be stored so.
  const applied: Message[] = [];
  for (const message of list) {
    if (isBotSignal(message) || isEditMessage(message)) continue;
    const base = withRecordedEdit(message);
    const edit = edits.get(message.clientMsgID);
    const edited = edit ? applyEdit(message, edit) : null;
    if (edited) applied.push(edited);
    shown.push(edited ?? base);
  }
  return { shown, applied };
}

// History loads with their generations (the latest load per conversation stores its answer), the
// throttled refresh of the open thread, and the queue that applies edits to stored messages.
export function createHistory(deps: HistoryDeps) {
  const generations = new Map<string, number>();
  const described = new Map<string, string>();
  // Conversations opened whose newest page is not stored yet: a refresh overtaking that load starts the
  // thread afresh too, with nothing of an earlier visit.
  const opening = new Set<string>();
  const editQueue = createKeyedQueue();
  let refreshTimer: unknown = null;

  function persistEdit(conversationID: string, edited: Message): Promise<void> {
    return deps
      .client()
      .setMessageLocalEx({ conversationID, clientMsgID: edited.clientMsgID, localEx: edited.localEx ?? "" })
      .then(
        () => undefined,
        (failure) => deps.log(`record message edit failed: ${errorText(failure)}`),
      );
  }

  /** The stored row of a message, as the core finds it now (none when it is not stored or deleted). */
  async function storedMessage(conversationID: string, clientMsgID: string): Promise<Message | null> {
    const found = await deps.client().findMessageList([{ conversationID, clientMsgIDList: [clientMsgID] }]);
    const results = asRecord(found.data)?.findResultItems ?? found.data;
    const first = Array.isArray(results) ? asRecord(results[0]) : null;
    return Array.isArray(first?.messageList) ? (asRecord(first.messageList[0]) as Message | null) : null;
  }

  function queueEdit(conversationID: string, edit: MessageEdit): Promise<void> {
    return editQueue.run(`${conversationID}/${edit.targetID}`, async () => {
      try {
        const held = deps.conversations
          .messagesOf(conversationID)
          .find((m) => m.clientMsgID === edit.targetID);
        if (held) {
          const edited = applyEdit(held, edit);
          if (!edited) return;
          deps.conversations.updateMessage(conversationID, edited);
          await persistEdit(conversationID, edited);
          return;
        }
        const stored = await storedMessage(conversationID, edit.targetID);
        const edited = stored ? applyEdit(stored, edit) : null;
        if (edited) await persistEdit(conversationID, edited);
      } catch (failure) {
        deps.log(`apply message edit to stored row failed: ${errorText(failure)}`);
      }
    });
  }

  function describeNewest(list: readonly Message[]): string {
    const newest = list[list.length - 1];
    if (!newest) return "none";
    return `${asText(newest.sendID) || "?"} seq=${String(newest.seq)} ${String(newest.sendTime)}`;
  }

  // Opening a conversation shows its newest page; a refresh of the open one merges that page into the
  // rows held, so the older ones the user scrolled back to stay until the conversation is left.
  async function loadHistory(conversation: Conversation, count = HISTORY_COUNT): Promise<Message[]> {
    opening.add(conversation.conversationID);
    return loadNewest(conversation, count, false);
  }

  async function loadNewest(conversation: Conversation, count: number, refresh: boolean): Promise<Message[]> {
    const conversationID = conversation.conversationID;
    const generation = (generations.get(conversationID) ?? 0) + 1;
    generations.set(conversationID, generation);
    const answer = await deps
      .client()
      .getAdvancedHistoryMessageList({ conversationID, count, startClientMsgID: "", viewType: 0 });
    const list = messageListOf(answer.data);
    const description = describeNewest(list);
    if (described.get(conversationID) !== description) {
      described.set(conversationID, description);
      deps.log(`history ${conversationID} n=${list.length} newest=${description}`);
    }
    const edits = latestEdits(list);
    const { shown, applied } = shownHistory(list, edits);
    for (const edited of applied) void persistEdit(conversationID, edited);
    if (generations.get(conversationID) !== generation) return shown;
    // Fewer than asked: the page holds every stored message.
    if (refresh && !opening.has(conversationID))
      deps.conversations.refreshMessages(conversationID, shown, list.length < count);
    else deps.conversations.setMessages(conversationID, shown);
    opening.delete(conversationID);
    const present = new Set(shown.map((message) => message.clientMsgID));
    for (const edit of edits.values()) {
      if (!present.has(edit.targetID)) void queueEdit(conversationID, edit);
    }
    return shown;
  }

  /** The page of older messages before the given one (the view reached the top). */
  async function loadOlder(conversation: Conversation, beforeClientMsgID: string): Promise<Message[]> {
    const answer = await deps.client().getAdvancedHistoryMessageList({
      conversationID: conversation.conversationID,
      count: HISTORY_COUNT,
      startClientMsgID: beforeClientMsgID,
      viewType: 0,
    });
    const list = messageListOf(answer.data);
    const { shown } = shownHistory(list, latestEdits(list));
    // The page goes before the message it was asked before, while that one still starts the thread: opened
    // again meanwhile, the thread holds its newest page, and the older one would stand before it with a gap.
    const held = deps.conversations.messagesOf(conversation.conversationID);
    if (held[0]?.clientMsgID === beforeClientMsgID)
      deps.conversations.prependMessages(conversation.conversationID, shown);
    return shown;
  }

  function refreshThread(): void {
    if (refreshTimer !== null) return;
    refreshTimer = deps.timers.setTimeout(() => {
      refreshTimer = null;
      const current = deps.conversations.store.get().currentConversation;
      if (current) {
        loadNewest(current, HISTORY_COUNT, true).catch((failure) =>
          deps.log(`thread refresh failed: ${errorText(failure)}`),
        );
      }
    }, REFRESH_THROTTLE_MS);
  }

  /** A held message changed in the store (a recall): it shows as stored now, wherever it is in the thread. */
  async function reloadMessage(conversationID: string, clientMsgID: string): Promise<void> {
    const held = deps.conversations.messagesOf(conversationID);
    if (!held.some((message) => message.clientMsgID === clientMsgID)) return;
    const stored = await storedMessage(conversationID, clientMsgID);
    if (stored) deps.conversations.updateMessage(conversationID, withRecordedEdit(stored));
  }

  /** Queues the edit an incoming edit message carries (unreadable ones are dropped). */
  function consumeEdit(message: Message, conversationID: string): void {
    const edit = readEdit(message);
    if (edit) void queueEdit(conversationID, edit);
  }

  return { loadHistory, loadOlder, refreshThread, reloadMessage, queueEdit, consumeEdit, persistEdit };
}

export type History = ReturnType<typeof createHistory>;

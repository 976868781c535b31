import { createStore } from "../store/store";
import { asNumber, MessageStatus, WALLET_BOT, type Conversation, type Message } from "./records";

export const MESSAGES_KEPT = 200;

export interface ConversationState {
  conversationList: readonly Conversation[];
  currentConversation: Conversation | null;
  messages: Readonly<Record<string, readonly Message[]>>;
  typing: Readonly<Record<string, boolean>>;
}

const initialState = (): ConversationState => ({
  conversationList: [],
  currentConversation: null,
  messages: {},
  typing: {},
});

const isWalletBot = (conversation: Conversation) => conversation.userID === WALLET_BOT;
const unread = (conversation: Conversation) => Math.max(0, asNumber(conversation.unreadCount));

/**
 * The unread total the page shows (title, tray, window icon): the sum of the listed conversations'
 * counts, the wallet bot's never among them. A conversation set not to notify counts in its row only,
 * as in the core's total.
 */
export function totalUnread(state: Pick<ConversationState, "conversationList">): number {
  return state.conversationList.reduce(
    (total, conversation) => total + (asNumber(conversation.recvMsgOpt) === 0 ? unread(conversation) : 0),
    0,
  );
}

// Pinned first, then newest latest message; Array.prototype.sort is stable, so ties keep their order.
export function displayOrder(list: readonly Conversation[]): Conversation[] {
  return [...list].sort(
    (a, b) =>
      Number(Boolean(b.isPinned)) - Number(Boolean(a.isPinned)) ||
      asNumber(b.latestMsgSendTime) - asNumber(a.latestMsgSendTime),
  );
}

function sameRecord(a: Message, b: Message): boolean {
  if (a === b) return true;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => a[key] === b[key] || JSON.stringify(a[key]) === JSON.stringify(b[key]));
}

/** A reload merged with what is shown, so that local echoes survive and unchanged records stay. */
export function mergeEchoes(
  held: readonly Message[] | undefined,
  incoming: readonly Message[],
): readonly Message[] {
  if (!held || held.length === 0) return incoming;
  const heldByID = new Map(held.map((message) => [message.clientMsgID, message]));
  const merged = incoming.map((message) => {
    const previous = heldByID.get(message.clientMsgID);
    if (!previous) return message;
    const keepSending = message.status === MessageStatus.sending && previous.status !== MessageStatus.sending;
    const keepOverFailed =
      message.status === MessageStatus.failed && previous.status === MessageStatus.sending;
    if (keepSending || keepOverFailed) return previous;
    return sameRecord(previous, message) ? previous : message;
  });
  const present = new Set(incoming.map((message) => message.clientMsgID));
  for (const message of held) {
    const pending = message.status === MessageStatus.sending || message.status === MessageStatus.failed;
    if (pending && !present.has(message.clientMsgID)) merged.push(message);
  }
  const unchanged = merged.length === held.length && merged.every((message, i) => message === held[i]);
  return unchanged ? held : merged;
}

/**
 * A refresh of the open thread merged into what it shows. The page answered takes the place of the rows
 * it spans (new, changed and recalled rows in, rows no longer stored out, echoes as in `mergeEchoes`);
 * the older rows the user scrolled back to stay before it, and rows that came after the answer was read
 * stay after it. `whole`: the answer holds every stored message, so nothing is kept before it.
 */
export function mergeRefresh(
  held: readonly Message[] | undefined,
  incoming: readonly Message[],
  whole: boolean,
): readonly Message[] {
  if (!held || held.length === 0) return incoming;
  const ids = new Set(incoming.map((message) => message.clientMsgID));
  const first = held.findIndex((message) => ids.has(message.clientMsgID));
  // Nothing in common: the answer is all there is to show.
  if (first < 0) return mergeEchoes(held, incoming);
  let last = held.length - 1;
  while (!ids.has(held[last]!.clientMsgID)) last--;
  const from = whole ? 0 : first;
  const merged = [
    ...held.slice(0, from),
    ...mergeEchoes(held.slice(from, last + 1), incoming),
    ...held.slice(last + 1),
  ];
  const unchanged = merged.length === held.length && merged.every((message, i) => message === held[i]);
  return unchanged ? held : merged;
}

// The message IDs of a stored list, kept with it: a page put before or after the list moves its set to
// the new list with the page's IDs added, so no load walks every message held.
const idSets = new WeakMap<readonly Message[], Set<string>>();
function idsOf(list: readonly Message[]): Set<string> {
  let ids = idSets.get(list);
  if (!ids) {
    ids = new Set(list.map((message) => message.clientMsgID));
    idSets.set(list, ids);
  }
  return ids;
}

/** The messages of `list` to add to `held`: not deleted and not held already (nor twice). */
function newMessages(held: readonly Message[], list: readonly Message[]): Message[] {
  const known = idsOf(held);
  const added: Message[] = [];
  const seen = new Set<string>();
  for (const message of list) {
    const id = message.clientMsgID;
    if (message.status === MessageStatus.deleted || known.has(id) || seen.has(id)) continue;
    seen.add(id);
    added.push(message);
  }
  return added;
}

// `next` holds `held` and `added` whole: the held list's set serves the new one.
function moveIDs(held: readonly Message[], added: readonly Message[], next: readonly Message[]): void {
  const ids = idsOf(held);
  for (const message of added) ids.add(message.clientMsgID);
  idSets.delete(held);
  idSets.set(next, ids);
}

export interface ConversationStoreDeps {
  /** Every message list is shown to the encrypted-media index before it is stored. */
  indexMedia(messages: readonly Message[], conversationID: string): void;
  /** False while the user reads older messages above the newest: appends then keep everything. */
  mayTrim?(conversationID: string): boolean;
}

export function createConversationStore(deps: ConversationStoreDeps) {
  const store = createStore<ConversationState>(initialState());
  const messagesOf = (conversationID: string) => store.get().messages[conversationID] ?? [];
  const putMessages = (conversationID: string, list: readonly Message[]) => {
    if (list === messagesOf(conversationID) && conversationID in store.get().messages) return;
    store.set({ messages: { ...store.get().messages, [conversationID]: list } });
  };
  // A loaded page as it is shown: its media indexed, deleted messages left out.
  const shownOf = (conversationID: string, list: readonly Message[]) => {
    deps.indexMedia(list, conversationID);
    return list.filter((message) => message.status !== MessageStatus.deleted);
  };

  return {
    store,
    messagesOf,
    setConversationList(list: readonly Conversation[]): void {
      store.set({
        conversationList: displayOrder(list.filter((conversation) => !isWalletBot(conversation))),
      });
    },
    upsertConversations(list: readonly Conversation[]): void {
      const changed = new Map(list.filter((c) => !isWalletBot(c)).map((c) => [c.conversationID, c]));
      const kept = store.get().conversationList.map((conversation) => {
        const update = changed.get(conversation.conversationID);
        changed.delete(conversation.conversationID);
        return update ?? conversation;
      });
      store.set({ conversationList: displayOrder([...kept, ...changed.values()]) });
    },
    setCurrentConversation(conversation: Conversation | null): void {
      store.set({ currentConversation: conversation });
    },
    removeConversation(conversationID: string): void {
      const state = store.get();
      const messages = { ...state.messages };
      delete messages[conversationID];
      store.set({
        conversationList: state.conversationList.filter((c) => c.conversationID !== conversationID),
        messages,
        currentConversation:
          state.currentConversation?.conversationID === conversationID ? null : state.currentConversation,
      });
    },
    setMessages(conversationID: string, list: readonly Message[]): void {
      putMessages(
        conversationID,
        mergeEchoes(store.get().messages[conversationID], shownOf(conversationID, list)),
      );
    },
    /** A refresh of the open thread: merged into the rows held (`mergeRefresh`). */
    refreshMessages(conversationID: string, list: readonly Message[], whole: boolean): void {
      const shown = shownOf(conversationID, list);
      putMessages(conversationID, mergeRefresh(store.get().messages[conversationID], shown, whole));
    },
    appendMessages(conversationID: string, list: readonly Message[]): void {
      deps.indexMedia(list, conversationID);
      const held = messagesOf(conversationID);
      const added = newMessages(held, list);
      if (added.length === 0) return;
      const all = [...held, ...added];
      const trim = (deps.mayTrim?.(conversationID) ?? true) && all.length > MESSAGES_KEPT;
      if (!trim) moveIDs(held, added, all);
      putMessages(conversationID, trim ? all.slice(-MESSAGES_KEPT) : all);
    },
    /** Older messages put before the shown ones (the view reached or neared the top); nothing is trimmed. */
    prependMessages(conversationID: string, list: readonly Message[]): void {
      deps.indexMedia(list, conversationID);
      const held = messagesOf(conversationID);
      const older = newMessages(held, list);
      if (older.length === 0) return;
      const all = [...older, ...held];
      moveIDs(held, older, all);
      putMessages(conversationID, all);
    },
    /** Keeps only the newest MESSAGES_KEPT (after older pages were loaded and the view is back at the end). */
    trimMessages(conversationID: string): void {
      const held = messagesOf(conversationID);
      if (held.length > MESSAGES_KEPT) putMessages(conversationID, held.slice(-MESSAGES_KEPT));
    },
    updateMessage(conversationID: string, message: Message): void {
      deps.indexMedia([message], conversationID);
      const held = messagesOf(conversationID);
      const index = held.findIndex((m) => m.clientMsgID === message.clientMsgID);
      if (index < 0) return;
      const next =
        message.status === MessageStatus.deleted
          ? held.filter((_, i) => i !== index)
          : held.map((m, i) => (i === index ? message : m));
      putMessages(conversationID, next);
    },
    removeMessage(conversationID: string, clientMsgID: string): void {
      const held = messagesOf(conversationID);
      const next = held.filter((message) => message.clientMsgID !== clientMsgID);
      if (next.length !== held.length) putMessages(conversationID, next);
    },
    markMessagesRead(conversationID: string, clientMsgIDs: readonly string[]): void {
      const ids = new Set(clientMsgIDs);
      const held = messagesOf(conversationID);
      let changed = false;
      const next = held.map((message) => {
        if (!ids.has(message.clientMsgID) || message.isRead === true) return message;
        changed = true;
        return { ...message, isRead: true };
      });
      if (changed) putMessages(conversationID, next);
    },
    setTyping(conversationID: string, typing: boolean): void {
      if ((store.get().typing[conversationID] ?? false) === typing) return;
      store.set({ typing: { ...store.get().typing, [conversationID]: typing } });
    },
    reset(): void {
      store.set(initialState());
    },
  };
}

export type ConversationStore = ReturnType<typeof createConversationStore>;

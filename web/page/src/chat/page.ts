import { getImClient } from "../core/host";
import { translate } from "../i18n/locale";
import { ipc } from "../ipc/ipc";
import { appLog } from "../log/appLog";
import { session, type SessionParts } from "../login/session";
import { shell } from "../shell/shell";
import { browserTimers } from "../time/timers";
import { showToast } from "../ui/toastStore";
import { createAlerts, createChime, pushUnreadBadge, type NotificationSeam } from "./alerts";
import { createChat, type ContactReloads } from "./chat";
import { createConversationStore } from "./conversationStore";
import { selfIDOf, type Message } from "./records";
import { createPreviewStore } from "./previewStore";
import { selfStore } from "../main/selfStore";
import type { TextContext } from "./summary";

// The page-wide chat model: one instance of each store, wired to the real core, shell and clock.

type MediaIndexer = (messages: readonly Message[], conversationID: string) => void;
let indexMedia: MediaIndexer = () => undefined;
/** The encrypted-media index sees every message list before it is stored. */
export function setMediaIndexer(indexer: MediaIndexer): void {
  indexMedia = indexer;
}

let viewAtEnd = true;
/** Whether the thread shows its newest message; while it does not, appends trim nothing. */
export function setThreadAtEnd(atEnd: boolean): void {
  viewAtEnd = atEnd;
}

export const conversationStore = createConversationStore({
  indexMedia: (messages, conversationID) => indexMedia(messages, conversationID),
  mayTrim: (conversationID) =>
    viewAtEnd || conversationStore.store.get().currentConversation?.conversationID !== conversationID,
});

export const previewStore = createPreviewStore();

type NotificationGlobal = {
  permission?: string;
  requestPermission?: () => Promise<string>;
  new (title: string, options?: { body?: string }): unknown;
};
const webNotification = () => (globalThis as { Notification?: NotificationGlobal }).Notification;

const notifications: NotificationSeam = {
  permission: () => webNotification()?.permission,
  request: async () => (await webNotification()?.requestPermission?.()) ?? "denied",
  shellPermitted: () => shell.notification.isPermissionGranted(),
  show(title, body) {
    const Notify = webNotification();
    if (Notify) new Notify(title, { body });
  },
};

// The shell answers for the native window; without it the webview's own focus is the answer.
export async function windowFocused(): Promise<boolean | undefined> {
  try {
    return await shell.window.isFocused();
  } catch {
    return typeof document !== "undefined" && typeof document.hasFocus === "function"
      ? document.hasFocus()
      : undefined;
  }
}

export const alerts = createAlerts({ notifications, windowFocused, chime: createChime() });

export const textContext = (): TextContext => ({ t: translate, selfID: selfIDOf(selfStore) });

const contactReloads: ContactReloads = {
  friends: () => undefined,
  blacklist: () => undefined,
  requests: () => undefined,
  groups: () => undefined,
};
/** The contacts screen fills in what it reloads on contact and group events. */
export function setContactReloads(reloads: Partial<ContactReloads>): void {
  Object.assign(contactReloads, reloads);
}

export const chat = createChat({
  client: () => getImClient(),
  conversations: conversationStore,
  self: selfStore,
  timers: browserTimers,
  log: appLog,
  showToast,
  alerts,
  windowFocused,
  text: textContext,
  contacts: contactReloads,
});

// The main screen's parts keep the self record, connection, sync and unread count; these add the
// conversations and messages.
export function chatSessionParts(base: SessionParts): SessionParts {
  return {
    ...base,
    reset: () => {
      base.reset();
      chat.reset();
    },
    wireEvents: (client, callbacks) => {
      base.wireEvents(client, callbacks);
      chat.wireCoreEvents(client);
    },
    loadConversations: () => chat.loadConversationList(),
    refreshOpenThread: () => chat.refreshThread(),
  };
}

/** Puts the chat model into the page's session, over the main screen's parts (once, at start). */
export function attachChatToSession(base: SessionParts): void {
  session.useParts(chatSessionParts(base));
  session.useNotificationRequest(() => void alerts.requestNotificationPermission());
}

// Read marking of the open conversation when the window gains focus or the page becomes visible.
export function startReadMarking(): () => void {
  const mark = () => chat.markCurrentRead();
  const onVisible = () => {
    if (document.visibilityState === "visible") mark();
  };
  globalThis.addEventListener("focus", mark);
  document.addEventListener("visibilitychange", onVisible);
  let stopShell: (() => void) | null = null;
  let stopped = false;
  shell.event
    .listen("zelquin://focus", mark)
    .then((stop) => (stopped ? stop() : (stopShell = stop)))
    .catch(() => undefined);
  return () => {
    stopped = true;
    globalThis.removeEventListener("focus", mark);
    document.removeEventListener("visibilitychange", onVisible);
    stopShell?.();
  };
}

export function startUnreadBadge(): () => void {
  return pushUnreadBadge(conversationStore.store, (count) => ipc.setUnreadBadge(count));
}

import type { ComponentChildren } from "preact";
import { callCore } from "../core/callCore";
import { getImClient, pageRetryDeps } from "../core/host";
import { translate } from "../i18n/locale";
import { isE2eeEnabled } from "../login/session";
import { imageSize, videoSnapshot } from "../media/mediaFiles";
import { sealMedia } from "../media/sealedMedia";
import { uploadWithRetry } from "../media/upload";
import { chat, conversationStore, textContext } from "../chat/page";
import { focusComposer } from "../chat/composerSlot";
import type { Conversation } from "../chat/records";
import { browserTimers } from "../time/timers";
import { createComposer } from "./composerStore";
import { createSender } from "./send";

// The page's one composer, wired to the real core, clock and thread.

const currentConversation = () => conversationStore.store.get().currentConversation;

export const sender = createSender({
  ...pageRetryDeps,
  client: () => getImClient(),
  conversations: conversationStore,
  reloadHistory: (conversation) => chat.loadHistory(conversation),
  uuid: () => crypto.randomUUID(),
  objectUrl: (file) => URL.createObjectURL(file),
  imageSize,
  videoSnapshot,
  uploadWithRetry: (file) => uploadWithRetry(file),
  sealMedia,
  sealsMedia: async (conversationID) =>
    isE2eeEnabled() && (await callCore("e2eeConversationEncrypted", conversationID)) === "1",
  text: textContext,
});

const lockRecheck: { run: (conversation: Conversation) => void } = { run: () => undefined };
/** The chat screen asks the core again whether the conversation is encrypted after each send. */
export function setLockRecheck(run: (conversation: Conversation) => void): void {
  lockRecheck.run = run;
}

export const composer = createComposer({
  sender,
  timers: browserTimers,
  current: currentConversation,
  afterSend: (conversation) => lockRecheck.run(conversation),
  threadMessages: () => conversationStore.messagesOf(currentConversation()?.conversationID ?? ""),
  scrollToEnd: () => {
    const list = document.querySelector<HTMLElement>(".msg-list");
    if (list) list.scrollTop = list.scrollHeight;
  },
  focus: () => requestAnimationFrame(() => focusComposer()),
  chatHistoryTitle: () => translate("chat_history"),
});

/** A bar placed first above the input (the bot bar of bot conversations); it reads and sends the draft
 * through `composer.draft`, `composer.setDraft` and `composer.sendCommand`. */
export type LeadingBar = (conversation: Conversation) => ComponentChildren;
export const composerBars: { leading: LeadingBar | null } = { leading: null };
export function setLeadingBar(bar: LeadingBar | null): void {
  composerBars.leading = bar;
}

/** The remark or nickname of a friend, for member names the group leaves empty (the contacts fill it). */
export const friendNames: { of: (userID: string) => string } = { of: () => "" };
export function setFriendNames(of: (userID: string) => string): void {
  friendNames.of = of;
}

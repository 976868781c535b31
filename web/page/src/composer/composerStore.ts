import { errorText } from "../errorText";
import { asText, type Conversation, type Message } from "../chat/records";
import { createStore } from "../store/store";
import type { Timers } from "../time/timers";
import { addMention, keptMentions, mentionQuery, type MentionQuery } from "./mentions";
import { FailedSend, type Mention, type Sender } from "./send";

export const TYPING_IDLE_MS = 3_000;

/** Enter sends unless Shift is held or the mention picker is open (those insert a line break). */
export function enterSends(
  event: Pick<KeyboardEvent, "key" | "shiftKey" | "isComposing">,
  pickerShown: boolean,
): boolean {
  return event.key === "Enter" && !event.shiftKey && !event.isComposing && !pickerShown;
}

export interface ComposerState {
  /** The draft: not tied to a conversation, it stays when another one opens. */
  text: string;
  replyTarget: Message | null;
  mentions: readonly Mention[];
  picker: MentionQuery | null;
  tray: readonly File[];
  busy: boolean;
  error: string;
  /** The failed message the error line reports, when it reports one: it goes once that one is sent. */
  errorFor: string | null;
  /** Selected client message IDs; null outside selection mode. */
  selection: ReadonlySet<string> | null;
  forwardTarget: readonly Message[] | null;
  recordingSeconds: number | null;
}

/**
 * Whether the Send button, and Enter with it, may send: there is text or a file to send, and no file is
 * going out (the tray and file sends run one at a time).
 */
export const canSubmit = (state: Pick<ComposerState, "text" | "tray" | "busy">): boolean =>
  !state.busy && (state.text.trim() !== "" || state.tray.length > 0);

const cleared = () => ({
  replyTarget: null,
  mentions: [],
  picker: null,
  tray: [],
  selection: null,
  forwardTarget: null,
});

export interface ComposerDeps {
  sender: Sender;
  timers: Timers;
  current(): Conversation | null;
  /** Called after a text send in a conversation where encryption applies (the lock indicator). */
  afterSend(conversation: Conversation): void;
  /** The messages of the open thread, oldest first (selection works in thread order). */
  threadMessages(): readonly Message[];
  scrollToEnd(): void;
  focus(): void;
  chatHistoryTitle(): string;
}

const isGroup = (conversation: Conversation | null) => asText(conversation?.groupID) !== "";
const isMedia = (file: File) => file.type.startsWith("image/") || file.type.startsWith("video/");

// The composer's state and the steps behind its buttons and keys.
export function createComposer(deps: ComposerDeps) {
  const store = createStore<ComposerState>({
    text: "",
    ...cleared(),
    busy: false,
    error: "",
    errorFor: null,
    recordingSeconds: null,
  });
  let typingTimer: unknown = null;
  const get = () => store.get();
  const fail = (failure: unknown) =>
    store.set({
      error: errorText(failure),
      errorFor: failure instanceof FailedSend ? failure.failed.clientMsgID : null,
    });
  const setError = (error: string) => store.set({ error, errorFor: null });
  // The failed message the line reports was sent again or deleted: what it reported is resolved.
  const resolved = (clientMsgID: string) => {
    if (get().errorFor === clientMsgID) setError("");
  };

  function setTyping(conversation: Conversation, typing: boolean): void {
    deps.sender.setTypingState(conversation, typing);
  }

  /** Every change of the input text, with the caret. */
  function setText(text: string, caret = text.length): void {
    store.set({ text });
    deps.scrollToEnd();
    const conversation = deps.current();
    if (conversation) {
      setTyping(conversation, text !== "");
      if (typingTimer !== null) deps.timers.clearTimeout(typingTimer);
      typingTimer = null;
      if (text !== "") {
        typingTimer = deps.timers.setTimeout(() => {
          typingTimer = null;
          setTyping(conversation, false);
        }, TYPING_IDLE_MS);
      }
    }
    store.set({ picker: isGroup(conversation) ? mentionQuery(text, caret) : null });
  }

  async function sendTray(conversation: Conversation, caption: string): Promise<void> {
    const files = get().tray;
    store.set({ tray: [], text: "", busy: true });
    setError("");
    try {
      if (files.length === 1) {
        await deps.sender.sendMedia(conversation, files[0]!, caption);
      } else {
        const { failed, reason } = await deps.sender.sendAlbum(conversation, files, caption);
        if (failed.length > 0) {
          store.set({ tray: [...failed, ...get().tray] });
          setError(`${failed.map((file) => file.name).join(", ")} — ${reason}`);
        }
      }
    } catch (failure) {
      if (failure instanceof FailedSend) {
        // The message is in the thread as failed and is sent again from there; only files it left out
        // come back.
        store.set({ tray: [...failure.leftOut, ...get().tray] });
      } else {
        store.set({ tray: [...files, ...get().tray], text: caption });
      }
      fail(failure);
    } finally {
      store.set({ busy: false });
    }
    // A file send may be the one that starts encrypting the conversation, as a text send may.
    deps.afterSend(conversation);
  }

  /** The send button, or Enter. */
  async function submit(): Promise<void> {
    const state = get();
    if (!canSubmit(state)) return;
    const text = state.text.trim();
    const conversation = deps.current();
    if (state.tray.length > 0) {
      if (conversation) await sendTray(conversation, text);
      return;
    }
    if (text === "" || !conversation) return;
    const reply = state.replyTarget;
    const mentions = keptMentions(state.mentions, state.text);
    store.set({ text: "", replyTarget: null, mentions: [], picker: null });
    setError("");
    setTyping(conversation, false);
    try {
      if (reply) await deps.sender.sendQuote(conversation, text, reply);
      else if (isGroup(conversation) && mentions.length > 0)
        await deps.sender.sendMention(conversation, text, mentions);
      else await deps.sender.sendText(conversation, text);
    } catch (failure) {
      fail(failure);
    }
    deps.afterSend(conversation);
  }

  /** Picked, pasted or dropped files: photos and videos wait in the tray, others go at once. */
  async function addFiles(files: readonly File[]): Promise<void> {
    const media = files.filter(isMedia);
    const others = files.filter((file) => !isMedia(file));
    if (media.length > 0) {
      store.set({ tray: [...get().tray, ...media] });
      deps.focus();
    }
    const conversation = deps.current();
    if (others.length === 0 || !conversation) return;
    store.set({ busy: true });
    setError("");
    for (const file of others) {
      await deps.sender.sendMedia(conversation, file, "").catch(fail);
    }
    store.set({ busy: false });
    deps.afterSend(conversation);
  }

  async function deleteMessage(message: Message): Promise<void> {
    const conversation = deps.current();
    if (!conversation) return;
    await deps.sender
      .deleteThreadMessage(conversation, message)
      .then(() => resolved(message.clientMsgID), fail);
  }

  async function deleteSelected(): Promise<void> {
    const selected = get().selection;
    if (!selected) return;
    for (const message of deps.threadMessages().filter((m) => selected.has(m.clientMsgID))) {
      await deleteMessage(message);
    }
    store.set({ selection: null });
  }

  async function forwardTo(target: Conversation): Promise<void> {
    const messages = get().forwardTarget ?? [];
    if (messages.length > 1) {
      await deps.sender.sendMergedForward(target, messages, deps.chatHistoryTitle());
    } else if (messages[0]) {
      await deps.sender.forwardMessage(target, messages[0]);
    }
  }

  return {
    store,
    setText,
    submit,
    sendTray,
    addFiles,
    /** The draft, for the bars above the input. */
    draft: () => get().text,
    setDraft: (text: string) => setText(text),
    /** A bot command: the draft is cleared and the command goes out as ordinary text. */
    async sendCommand(command: string): Promise<void> {
      const conversation = deps.current();
      if (!conversation) return;
      store.set({ text: "" });
      await deps.sender.sendText(conversation, command).catch(fail);
    },
    pickMention(mention: Mention, text: string): void {
      store.set({ text, mentions: addMention(get().mentions, mention), picker: null });
    },
    hidePicker: () => store.set({ picker: null }),
    setReply(message: Message | null): void {
      store.set({ replyTarget: message });
      if (message) deps.focus();
    },
    setError,
    showFailure: fail,
    removeFromTray(file: File): void {
      store.set({ tray: get().tray.filter((held) => held !== file) });
    },
    setRecordingSeconds: (seconds: number | null) => store.set({ recordingSeconds: seconds }),
    startSelection: (clientMsgID: string) => store.set({ selection: new Set([clientMsgID]) }),
    toggleSelection(clientMsgID: string): void {
      const held = get().selection;
      if (!held) return;
      const next = new Set(held);
      if (!next.delete(clientMsgID)) next.add(clientMsgID);
      store.set({ selection: next });
    },
    endSelection: () => store.set({ selection: null }),
    deleteMessage,
    deleteSelected,
    /** The forward dialog for these messages (one, or the selection in thread order). */
    openForward: (messages: readonly Message[]) => store.set({ forwardTarget: messages }),
    forwardSelection(): void {
      const selected = get().selection ?? new Set<string>();
      store.set({ forwardTarget: deps.threadMessages().filter((m) => selected.has(m.clientMsgID)) });
    },
    /** Sent or cancelled: the dialog closes and selection mode ends. */
    closeForward: () => store.set({ forwardTarget: null, selection: null }),
    forwardTo,
    async resend(message: Message): Promise<void> {
      const conversation = deps.current();
      if (!conversation) return;
      await deps.sender.resendMessage(conversation, message).then(() => resolved(message.clientMsgID), fail);
    },
    /** Another conversation opened: everything but the draft is cleared. */
    reset: () => store.set(cleared()),
    /** A sign-in reset: the typing flag and timer start over. */
    resetTyping(): void {
      if (typingTimer !== null) deps.timers.clearTimeout(typingTimer);
      typingTimer = null;
      deps.sender.resetTyping();
    },
  };
}

export type Composer = ReturnType<typeof createComposer>;

import type { ComponentChildren } from "preact";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import "./composer.css";
import { sendFailureWords } from "../errorText";
import { COMPOSER_INPUT_ATTRIBUTE } from "../chat/composerSlot";
import { asText, type Conversation } from "../chat/records";
import { messageSummary } from "../chat/summary";
import { textContext } from "../chat/page";
import { useStore } from "../store/store";
import { browserTimers } from "../time/timers";
import { Spinner } from "../ui/Spinner";
import { useEscape } from "../ui/useEscape";
import { AttachTray } from "./AttachTray";
import { EmojiPicker } from "./EmojiPicker";
import { insertMention, replaceSelection } from "./mentions";
import { MentionPicker } from "./MentionPicker";
import { composer, composerBars, friendNames, sender } from "./page";
import { canSubmit, enterSends } from "./composerStore";
import { createVoiceRecorder, type MicrophoneLike, type RecorderLike } from "./voice";

export const INPUT_MIN_PX = 44;
export const INPUT_MAX_PX = 144;

const voice = createVoiceRecorder({
  openMicrophone: () => navigator.mediaDevices.getUserMedia({ audio: true }),
  record: (microphone) =>
    new MediaRecorder(microphone as MediaStream) as unknown as RecorderLike & { microphone?: MicrophoneLike },
  now: Date.now,
  timers: browserTimers,
  showSeconds: (seconds) => composer.setRecordingSeconds(seconds),
  send: (file, seconds) => {
    const conversation = composerConversation();
    return conversation ? sender.sendVoice(conversation, file, seconds) : Promise.resolve();
  },
  fail: (failure) => composer.showFailure(failure),
});

let shownConversation: Conversation | null = null;
const composerConversation = () => shownConversation;

/** The error line: "Message failed: …", with a plain text in place of a raw error it knows. */
export function ErrorLine() {
  const t = useTranslate();
  const error = useStore(composer.store, (state) => state.error);
  const unsent = useStore(composer.store, (state) => state.errorFor !== null);
  if (error === "") return null;
  return (
    <div class="thread-error composer-error" role="alert">
      <span>
        {t("message_failed")}: {sendFailureWords(error, t, unsent)}
      </span>
      <button class="icon-button" onClick={() => composer.setError("")}>
        ✕
      </button>
    </div>
  );
}

// The input area under the thread: the bars above the input, the input box and its buttons.
export function Composer({ conversation, above }: { conversation: Conversation; above?: ComponentChildren }) {
  const t = useTranslate();
  shownConversation = conversation;
  const text = useStore(composer.store, (state) => state.text);
  const reply = useStore(composer.store, (state) => state.replyTarget);
  const picker = useStore(composer.store, (state) => state.picker);
  const tray = useStore(composer.store, (state) => state.tray);
  const busy = useStore(composer.store, (state) => state.busy);
  const seconds = useStore(composer.store, (state) => state.recordingSeconds);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const input = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const groupID = asText(conversation.groupID);
  const context = useMemo(textContext, [reply]);

  // The box follows its content between the two heights and scrolls beyond.
  useLayoutEffect(() => {
    const box = input.current;
    if (!box) return;
    box.style.height = "auto";
    const border = box.offsetHeight - box.clientHeight;
    box.style.height = `${Math.min(INPUT_MAX_PX, Math.max(INPUT_MIN_PX, box.scrollHeight + border))}px`;
  }, [text]);

  useEscape(() => voice.cancel(), seconds !== null);

  const setCaret = (caret: number) =>
    requestAnimationFrame(() => {
      input.current?.focus();
      input.current?.setSelectionRange(caret, caret);
    });

  const canSend = useStore(composer.store, canSubmit);
  const leading = composerBars.leading?.(conversation);
  return (
    <div class="composer">
      {leading}
      {above}
      {reply && (
        <div class="reply-bar">
          <div class="reply-bar-text">
            <span class="reply-bar-label">
              {t("replying_to")} {asText(reply.senderNickname)}
            </span>
            <span class="reply-bar-summary">{messageSummary(reply, context)}</span>
          </div>
          <button class="icon-button" onClick={() => composer.setReply(null)}>
            ✕
          </button>
        </div>
      )}
      {seconds !== null && (
        <div class="recording-bar">
          <span class="recording-dot" />
          <span>{t("recording")}</span>
          <span class="recording-seconds">{seconds}s</span>
          <span class="recording-hint">{t("release_send")}</span>
        </div>
      )}
      {tray.length > 0 && <AttachTray files={tray} remove={composer.removeFromTray} />}
      {picker && groupID !== "" && (
        <MentionPicker
          groupID={groupID}
          filter={picker.filter}
          friendName={friendNames.of}
          pick={(member) => {
            const box = input.current;
            const caret = box?.selectionStart ?? text.length;
            const next = insertMention(text, picker, caret, member.name);
            composer.pickMention({ atUserID: member.userID, groupNickname: member.name }, next.text);
            setCaret(next.caret);
          }}
        />
      )}
      <div class="composer-row">
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          onChange={(event) => {
            const target = event.currentTarget;
            const files = Array.from(target.files ?? []);
            target.value = "";
            void composer.addFiles(files);
          }}
        />
        <button
          class="icon-button composer-attach"
          title="Attach a file"
          disabled={busy}
          onClick={() => fileInput.current?.click()}
        >
          {busy ? <Spinner /> : "📎"}
        </button>
        <div class="composer-emoji">
          <button class="icon-button" title="Emoji" onClick={() => setEmojiOpen(!emojiOpen)}>
            🙂
          </button>
          {emojiOpen && (
            <EmojiPicker
              close={() => setEmojiOpen(false)}
              pick={(emoji) => {
                const box = input.current;
                const start = box?.selectionStart ?? text.length;
                const end = box?.selectionEnd ?? start;
                const next = replaceSelection(text, start, end, emoji);
                composer.setText(next.text, next.caret);
                setCaret(next.caret);
              }}
            />
          )}
        </div>
        <textarea
          ref={input}
          {...{ [COMPOSER_INPUT_ATTRIBUTE]: "" }}
          class="composer-input"
          rows={1}
          value={text}
          placeholder={t(tray.length > 0 ? "add_caption" : "type_message")}
          onInput={(event) => {
            const box = event.currentTarget;
            composer.setText(box.value, box.selectionStart ?? box.value.length);
          }}
          onKeyDown={(event) => {
            if (!enterSends(event, picker !== null && groupID !== "")) return;
            event.preventDefault();
            void composer.submit();
          }}
          onPaste={(event) => {
            const files = Array.from(event.clipboardData?.files ?? []);
            if (files.length === 0) return;
            event.preventDefault();
            void composer.addFiles(files);
          }}
        />
        <button
          class="icon-button composer-mic"
          title={t("recording")}
          onPointerDown={(event) => {
            event.currentTarget.setPointerCapture(event.pointerId);
            void voice.start();
          }}
          onPointerUp={() => voice.stop()}
          onPointerCancel={() => voice.stop()}
        >
          🎤
        </button>
        <button class="composer-send" disabled={!canSend} onClick={() => void composer.submit()}>
          {t("send")}
        </button>
      </div>
    </div>
  );
}

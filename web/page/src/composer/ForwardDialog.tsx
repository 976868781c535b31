import { useMemo, useState } from "preact/hooks";
import { conversationStore } from "../chat/page";
import { asText, type Conversation } from "../chat/records";
import { sendableConversations } from "../contacts/records";
import { errorText, sendFailureWords } from "../errorText";
import { useTranslate } from "../i18n/locale";
import { useStore } from "../store/store";
import { Dialog } from "../ui/Dialog";
import { composer } from "./page";

const nameOf = (conversation: Conversation) =>
  asText(conversation.showName) || asText(conversation.userID) || asText(conversation.groupID);

// Chooses the conversation a message (or the selection, as one chat history) is forwarded to, among those
// a message can be sent to.
export function ForwardDialog({ joinedGroupIDs }: { joinedGroupIDs: ReadonlySet<string> }) {
  const t = useTranslate();
  const conversations = useStore(conversationStore.store, (state) => state.conversationList);
  const list = useMemo(
    () => sendableConversations(conversations, joinedGroupIDs),
    [conversations, joinedGroupIDs],
  );
  const [sending, setSending] = useState<string | null>(null);
  const [error, setError] = useState("");
  const choose = (conversation: Conversation) => {
    setSending(conversation.conversationID);
    setError("");
    composer.forwardTo(conversation).then(
      () => composer.closeForward(),
      (failure) => {
        setSending(null);
        setError(errorText(failure));
      },
    );
  };
  return (
    <Dialog title={t("forward_to")} onClose={() => composer.closeForward()} className="forward-dialog">
      <p class="dialog-hint">{t("choose_conversation")}</p>
      {list.length === 0 ? (
        <p>{t("no_conversations")}</p>
      ) : (
        <div class="forward-list">
          {list.map((conversation) => {
            const name = nameOf(conversation);
            return (
              <button
                key={conversation.conversationID}
                class={sending === conversation.conversationID ? "forward-row sending" : "forward-row"}
                disabled={sending !== null}
                onClick={() => choose(conversation)}
              >
                <span class="avatar letter-avatar">{(Array.from(name)[0] ?? "?").toUpperCase()}</span>
                <span>{name}</span>
              </button>
            );
          })}
        </div>
      )}
      {error !== "" && <p class="dialog-error">{sendFailureWords(error, t)}</p>}
      <div class="dialog-actions">
        <button onClick={() => composer.closeForward()}>{t("cancel")}</button>
      </div>
    </Dialog>
  );
}

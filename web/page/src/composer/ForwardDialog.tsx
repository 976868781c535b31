import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { conversationStore } from "../chat/page";
import { asText, type Conversation } from "../chat/records";
import { contacts } from "../contacts/page";
import { postsInChannel, Role, sendableConversations } from "../contacts/records";
import { errorText, sendFailureWords } from "../errorText";
import { useTranslate } from "../i18n/locale";
import { useStore } from "../store/store";
import { Dialog } from "../ui/Dialog";
import { composer } from "./page";
import { FailedSend } from "./send";

const nameOf = (conversation: Conversation) =>
  asText(conversation.showName) || asText(conversation.userID) || asText(conversation.groupID);

/**
 * The own role in each of these channels, as the chat screen reads it for its read-only bar: each one
 * not known yet is looked up once while the picker is open (a failed lookup counts as a member's role).
 */
function useOwnRoles(
  groupIDs: readonly string[],
  known: ReadonlyMap<string, number>,
): ReadonlyMap<string, number> {
  const [roles, setRoles] = useState<ReadonlyMap<string, number>>(known);
  const asked = useRef(new Set(known.keys()));
  useEffect(() => {
    for (const groupID of groupIDs) {
      if (asked.current.has(groupID)) continue;
      asked.current.add(groupID);
      void contacts
        .ownRole(groupID)
        .catch(() => Role.member)
        .then((role) => setRoles((held) => new Map(held).set(groupID, role)));
    }
  }, [groupIDs.join("\n")]);
  return roles;
}

// Chooses the conversation a message (or the selection, as one chat history) is forwarded to, among those
// the user may post in: chats, the joined groups, and the joined channels where the user is an admin.
export function ForwardDialog({
  joinedGroupIDs,
  channelGroupIDs,
  knownRoles,
}: {
  joinedGroupIDs: ReadonlySet<string>;
  channelGroupIDs: ReadonlySet<string>;
  /** Own roles the chat screen already holds (the open channel's), not looked up again. */
  knownRoles: ReadonlyMap<string, number>;
}) {
  const t = useTranslate();
  const conversations = useStore(conversationStore.store, (state) => state.conversationList);
  const sendable = useMemo(
    () => sendableConversations(conversations, joinedGroupIDs),
    [conversations, joinedGroupIDs],
  );
  const channels = useMemo(
    () =>
      sendable.map((conversation) => asText(conversation.groupID)).filter((id) => channelGroupIDs.has(id)),
    [sendable, channelGroupIDs],
  );
  const roles = useOwnRoles(channels, knownRoles);
  const list = sendable.filter((conversation) => {
    const groupID = asText(conversation.groupID);
    return !channelGroupIDs.has(groupID) || postsInChannel(roles.get(groupID));
  });
  const [sending, setSending] = useState<string | null>(null);
  const [error, setError] = useState<{ line: string; unsent: boolean } | null>(null);
  const choose = (conversation: Conversation) => {
    setSending(conversation.conversationID);
    setError(null);
    composer.forwardTo(conversation).then(
      () => composer.closeForward(),
      (failure) => {
        setSending(null);
        setError({ line: errorText(failure), unsent: failure instanceof FailedSend });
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
      {error && <p class="dialog-error">{sendFailureWords(error.line, t, error.unsent)}</p>}
      <div class="dialog-actions">
        <button onClick={() => composer.closeForward()}>{t("cancel")}</button>
      </div>
    </Dialog>
  );
}

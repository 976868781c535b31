import { useState } from "preact/hooks";
import type { Conversation } from "../chat/records";
import { asText } from "../chat/records";
import { useTranslate } from "../i18n/locale";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { Dialog } from "../ui/Dialog";
import { useAction } from "../ui/useAction";
import type { ContactsStore } from "./contactsStore";
import { FriendActions, RemarkEditor } from "./RemarkEditor";

interface UserProfileDialogProps {
  conversation: Conversation;
  contacts: ContactsStore;
  /** Whether end-to-end encryption is on (the safety-number row shows only then). */
  e2eeOn: boolean;
  /** Opens the safety number of this conversation under the given name. */
  openSafetyNumber(name: string): void;
  close(): void;
}

// The user card of the open one-to-one conversation.
export function UserProfileDialog(props: UserProfileDialogProps) {
  const { conversation, contacts, close } = props;
  const t = useTranslate();
  const userID = asText(conversation.userID);
  const friend = useStore(contacts.store, (state) => state.friends.find((item) => item.userID === userID));
  const action = useAction();
  const { busy, error, run } = action;
  const [message, setMessage] = useState("");
  const [sent, setSent] = useState(false);
  const name = friend?.remark || friend?.nickname || asText(conversation.showName) || userID;
  return (
    <Dialog onClose={close} className="contacts-dialog user-profile">
      <div class="pane-head">
        <Avatar
          name={name}
          faceURL={friend?.faceURL || asText(conversation.faceURL)}
          className="avatar avatar-lg"
        />
        <div>
          <div class="pane-name">{name}</div>
          <div class="pane-id">ID: {userID}</div>
        </div>
      </div>
      {friend ? (
        <>
          <RemarkEditor
            remark={friend.remark}
            busy={busy}
            save={(remark) => run(() => contacts.setRemark(userID, remark))}
          />
          {props.e2eeOn && (
            <button class="settings-row" onClick={() => props.openSafetyNumber(name)}>
              <span>{t("e2ee_verify_row_action")}</span>
              <span>›</span>
            </button>
          )}
          <FriendActions userID={userID} contacts={contacts} action={action} done={close} />
        </>
      ) : (
        <>
          <p class="dialog-note">{t("not_friends_yet")}</p>
          {sent ? (
            <p class="row-status">{t("request_sent")} ✓</p>
          ) : (
            <>
              <input
                class="text-input"
                placeholder={t("add_message_optional")}
                value={message}
                onInput={(event) => setMessage(event.currentTarget.value)}
              />
              <button
                class="primary"
                disabled={busy}
                onClick={() =>
                  void run(() => contacts.addFriend(userID, message)).then((done) => done && setSent(true))
                }
              >
                {t("add_friend")}
              </button>
            </>
          )}
        </>
      )}
      {error !== "" && <p class="form-error">{error}</p>}
      <div class="dialog-actions">
        <button onClick={close}>{t("close")}</button>
      </div>
    </Dialog>
  );
}

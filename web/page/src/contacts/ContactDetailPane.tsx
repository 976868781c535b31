import { useTranslate } from "../i18n/locale";
import { PaneHeader } from "./PaneHeader";
import { Avatar } from "../ui/Avatar";
import { useAction } from "../ui/useAction";
import type { ContactsStore } from "./contactsStore";
import type { ContactsNav } from "./nav";
import { friendKey, type Friend } from "./records";
import { FriendActions, RemarkEditor } from "./RemarkEditor";

interface ContactDetailPaneProps {
  friend: Friend;
  contacts: ContactsStore;
  nav: ContactsNav;
  close(): void;
}

export function ContactDetailPane({ friend, contacts, nav, close }: ContactDetailPaneProps) {
  const t = useTranslate();
  const action = useAction();
  const { busy, error, run } = action;
  const name = friendKey(friend);
  return (
    <section class="contact-pane">
      <PaneHeader title={t("contact")} close={close} />
      <div class="pane-head">
        <Avatar name={name} faceURL={friend.faceURL} className="avatar avatar-lg" />
        <div>
          <div class="pane-name">{name}</div>
          <div class="pane-id">ID: {friend.userID}</div>
          {friend.remark !== "" && (
            <div class="pane-id">
              {t("nickname_label")}: {friend.nickname}
            </div>
          )}
        </div>
      </div>
      <RemarkEditor
        remark={friend.remark}
        busy={busy}
        save={(remark) => run(() => contacts.setRemark(friend.userID, remark))}
      />
      <FriendActions userID={friend.userID} contacts={contacts} action={action} done={close}>
        <button
          class="primary"
          disabled={busy}
          onClick={() => void run(() => nav.openUserChat(friend.userID))}
        >
          {t("send_message")}
        </button>
      </FriendActions>
      {error !== "" && <p class="form-error">{error}</p>}
    </section>
  );
}

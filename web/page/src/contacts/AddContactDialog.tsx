import { useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { Dialog } from "../ui/Dialog";
import { useAction } from "../ui/useAction";
import type { ContactsStore } from "./contactsStore";
import type { FoundUser } from "./records";

interface AddContactDialogProps {
  contacts: ContactsStore;
  selfID: string;
  close(): void;
}

export function AddContactDialog({ contacts, selfID, close }: AddContactDialogProps) {
  const t = useTranslate();
  const friends = useStore(contacts.store, (state) => state.friends);
  const [keyword, setKeyword] = useState("");
  const [results, setResults] = useState<FoundUser[] | null>(null);
  const [sent, setSent] = useState<ReadonlySet<string>>(new Set());
  const { busy, error, run } = useAction();

  const search = () =>
    void run(async () => {
      setResults([]);
      setResults(await contacts.searchUsers(keyword));
    });
  const status = (user: FoundUser) => {
    if (user.userID === selfID) return <span class="row-status">{t("you")}</span>;
    if (friends.some((friend) => friend.userID === user.userID))
      return <span class="row-status">{t("friend_status")}</span>;
    if (sent.has(user.userID)) return <span class="row-status">{t("request_sent")} ✓</span>;
    return (
      <button
        class="primary"
        disabled={busy}
        onClick={() =>
          void run(() => contacts.addFriend(user.userID)).then(
            (done) => done && setSent((held) => new Set(held).add(user.userID)),
          )
        }
      >
        {t("add")}
      </button>
    );
  };

  return (
    <Dialog title={t("add_contact")} onClose={close} className="contacts-dialog">
      <div class="edit-row">
        {/* The hint is the field's tooltip: as a line over the field it read as a second "Search". */}
        <input
          class="text-input"
          title={t("search_placeholder")}
          placeholder={t("search_nick_id")}
          value={keyword}
          onInput={(event) => setKeyword(event.currentTarget.value)}
          onKeyDown={(event) => event.key === "Enter" && !busy && search()}
        />
        <button class="primary" disabled={busy} onClick={search}>
          {t("search")}
        </button>
      </div>
      {error !== "" && <p class="form-error">{error}</p>}
      {results !== null && results.length === 0 && !busy && error === "" && (
        <p class="dialog-note">{t("no_users_found")}</p>
      )}
      <div class="result-list">
        {(results ?? []).map((user) => (
          <div class="contact-row static" key={user.userID}>
            <Avatar name={user.nickname || user.userID} faceURL={user.faceURL} />
            <div class="contact-row-text">
              <div class="contact-name">{user.nickname || user.userID}</div>
              <div class="contact-sub">ID: {user.userID}</div>
            </div>
            {status(user)}
          </div>
        ))}
      </div>
      <div class="dialog-actions">
        <button onClick={close}>{t("close")}</button>
      </div>
    </Dialog>
  );
}

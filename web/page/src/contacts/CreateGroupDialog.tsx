import { useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import { useStore } from "../store/store";
import { Dialog } from "../ui/Dialog";
import { useAction } from "../ui/useAction";
import type { ContactsStore } from "./contactsStore";
import { FriendPicker } from "./FriendPicker";
import type { Group } from "./records";

interface CreateGroupDialogProps {
  contacts: ContactsStore;
  /** Gets the new group's record. */
  created(group: Group): void;
  close(): void;
}

export function CreateGroupDialog({ contacts, created, close }: CreateGroupDialogProps) {
  const t = useTranslate();
  const friends = useStore(contacts.store, (state) => state.friends);
  const [name, setName] = useState("");
  const [ticked, setTicked] = useState<ReadonlySet<string>>(new Set());
  const { busy, error, run } = useAction();
  const create = () =>
    void run(async () => {
      const group = await contacts.createGroup(name.trim(), [...ticked]);
      created(group);
      close();
    });
  return (
    <Dialog title={t("create_group")} onClose={close} className="contacts-dialog">
      <input
        class="text-input"
        placeholder={t("group_name")}
        value={name}
        onInput={(event) => setName(event.currentTarget.value)}
      />
      <div class="dialog-note">
        {t("select_members")} ({ticked.size})
      </div>
      <FriendPicker friends={friends} ticked={ticked} setTicked={setTicked} empty={t("no_friends_yet")} />
      {error !== "" && <p class="form-error">{error}</p>}
      <div class="dialog-actions">
        <button onClick={close}>{t("cancel")}</button>
        <button class="primary" disabled={busy || name.trim() === "" || ticked.size === 0} onClick={create}>
          {t("create_group")}
        </button>
      </div>
    </Dialog>
  );
}

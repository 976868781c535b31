import { useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import { Avatar } from "../ui/Avatar";
import { Dialog } from "../ui/Dialog";
import { useAction } from "../ui/useAction";
import type { ContactsStore } from "./contactsStore";
import type { ContactsNav } from "./nav";
import { groupKey, type Group } from "./records";

interface JoinGroupDialogProps {
  contacts: ContactsStore;
  nav: ContactsNav;
  close(): void;
}

export function JoinGroupDialog({ contacts, nav, close }: JoinGroupDialogProps) {
  const t = useTranslate();
  const [groupID, setGroupID] = useState("");
  const [found, setFound] = useState<Group | null>(null);
  const [requested, setRequested] = useState(false);
  const { busy, error, run } = useAction();
  const trimmed = groupID.trim();
  const search = () =>
    void run(async () => setFound(trimmed === "" ? null : await contacts.groupInfo(trimmed)));
  const join = () =>
    void run(async () => {
      await contacts.joinGroup(trimmed);
      await contacts.reloadGroups();
      if (contacts.store.get().groups.some((group) => group.groupID === trimmed)) {
        await nav.openGroupChat(trimmed);
        close();
      } else {
        // The group takes members after approval only.
        setRequested(true);
      }
    });
  return (
    <Dialog title={t("join_group")} onClose={close} className="contacts-dialog">
      <div class="edit-row">
        <input
          class="text-input"
          placeholder={t("group_id_ph")}
          value={groupID}
          onInput={(event) => {
            setGroupID(event.currentTarget.value);
            setFound(null);
            setRequested(false);
          }}
          onKeyDown={(event) => event.key === "Enter" && !busy && search()}
        />
        <button disabled={busy} onClick={search}>
          {t("search")}
        </button>
      </div>
      {found && (
        <div class="contact-row static">
          <Avatar name={groupKey(found)} faceURL={found.faceURL} group />
          <div class="contact-row-text">
            <div class="contact-name">{groupKey(found)}</div>
            <div class="contact-sub">
              {found.memberCount} {t("members")}
            </div>
          </div>
        </div>
      )}
      {requested && <p class="row-status">{t("join_request_sent")} ✓</p>}
      {error !== "" && <p class="form-error">{error}</p>}
      <div class="dialog-actions">
        <button onClick={close}>{t("cancel")}</button>
        <button class="primary" disabled={busy || trimmed === "" || requested} onClick={join}>
          {t("join")}
        </button>
      </div>
    </Dialog>
  );
}

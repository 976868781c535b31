import { useTranslate } from "../i18n/locale";
import type { useAction } from "../ui/useAction";
import type { ContactsStore } from "./contactsStore";
import { EditableText } from "./EditableText";

interface RemarkEditorProps {
  remark: string;
  busy: boolean;
  save(remark: string): Promise<boolean>;
}

export function RemarkEditor({ remark, busy, save }: RemarkEditorProps) {
  const t = useTranslate();
  return (
    <EditableText
      label={t("remark")}
      value={remark}
      empty={t("add_remark")}
      enabled
      busy={busy}
      save={save}
    />
  );
}

interface FriendActionsProps {
  userID: string;
  contacts: ContactsStore;
  action: ReturnType<typeof useAction>;
  /** Runs after blocking or deleting. */
  done(): void;
  children?: preact.ComponentChildren;
}

// A friend's "block" and "delete_contact" (after yes), after the caller's own buttons.
export function FriendActions({ userID, contacts, action, done, children }: FriendActionsProps) {
  const t = useTranslate();
  const after = (ran: boolean) => ran && done();
  return (
    <div class="pane-actions">
      {children}
      <button
        disabled={action.busy}
        onClick={() => void action.run(() => contacts.block(userID)).then(after)}
      >
        {t("block")}
      </button>
      <button
        class="danger"
        disabled={action.busy}
        onClick={() =>
          void action.runAfterYes("remove_contact_confirm", () => contacts.deleteFriend(userID)).then(after)
        }
      >
        {t("delete_contact")}
      </button>
    </div>
  );
}

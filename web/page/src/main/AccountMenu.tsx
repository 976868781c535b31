import { useTranslate } from "../i18n/locale";
import { confirmDialog } from "../ui/confirmStore";
import { AccountList } from "./AccountList";

// Opened from the accounts button of the chat list's header; a press on the scrim closes it.
export function AccountMenu({ close, signOut }: { close: () => void; signOut: () => Promise<void> }) {
  const t = useTranslate();
  const logout = async () => {
    if (!(await confirmDialog(t("logout_confirm")))) return;
    close();
    await signOut();
  };
  return (
    <>
      <div class="menu-scrim" onMouseDown={close} />
      <div class="account-menu" role="menu">
        <h3 class="menu-title">{t("accounts")}</h3>
        <AccountList close={close} />
        <button class="menu-item danger" onClick={() => void logout()}>
          {t("logout")}
        </button>
      </div>
    </>
  );
}

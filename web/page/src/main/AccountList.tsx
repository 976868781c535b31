import { canAddAccount, MAX_ACCOUNTS } from "../accounts/accounts";
import { accountsStore } from "../accounts/accountsStore";
import { useTranslate } from "../i18n/locale";
import { fillPlaceholders } from "../i18n/text";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { accountSwitcher } from "./accountSwitcher";

// The accounts as rows with the switch's error line and "add account" (the menu and the settings share it).
export function AccountList({ close }: { close?: () => void }) {
  const t = useTranslate();
  const state = useStore(accountsStore.store, (value) => value);
  const error = useStore(accountSwitcher.store, (value) => value.error);
  const canAdd = canAddAccount(state);
  return (
    <div class="account-list">
      {state.accounts.map((account) => {
        const active = account.userID === state.activeUserID;
        const name = account.nickname || "Zelquin User";
        return (
          <button
            key={account.userID}
            class={active ? "account-row active" : "account-row"}
            disabled={active}
            onClick={() => void accountSwitcher.select(account.userID, close)}
          >
            <Avatar name={name} faceURL={account.faceURL} />
            <span class="account-row-text">
              <span class="account-row-name">{name}</span>
              <span class="account-row-id">ID: {account.userID}</span>
            </span>
            {active && (
              <span class="account-check" title={t("account_active")}>
                ✓
              </span>
            )}
          </button>
        );
      })}
      {error !== "" && <p class="form-error">{error}</p>}
      <hr />
      <button class="account-add" disabled={!canAdd} onClick={() => accountSwitcher.add(close)}>
        {t("add_account")}
      </button>
      {!canAdd && <p class="hint">{fillPlaceholders(t("account_limit"), MAX_ACCOUNTS)}</p>}
    </div>
  );
}

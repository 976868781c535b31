import { canAddAccount, MAX_ACCOUNTS } from "../accounts/accounts";
import { accountsStore } from "../accounts/accountsStore";
import { useTranslate } from "../i18n/locale";
import { fillPlaceholders } from "../i18n/text";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { PlusIcon } from "../ui/icons";
import { accountSwitcher } from "./accountSwitcher";

export const accountName = (account: { nickname: string; userID: string }) =>
  account.nickname || account.userID;

// One avatar per kept account, the active one marked; "+" adds another until the limit.
export function AccountRail() {
  const t = useTranslate();
  const { accounts, activeUserID } = useStore(accountsStore.store, (state) => state);
  const canAdd = canAddAccount({ accounts, activeUserID });
  return (
    <div class="account-rail">
      {accounts.map((account) => {
        const active = account.userID === activeUserID;
        const name = accountName(account);
        return (
          <button
            key={account.userID}
            class={active ? "rail-account active" : "rail-account"}
            title={active ? `${name} · ${t("account_active")}` : name}
            aria-label={name}
            onClick={() => void accountSwitcher.select(account.userID)}
          >
            <Avatar name={name} faceURL={account.faceURL} className="avatar rail-avatar" />
          </button>
        );
      })}
      <button
        class="rail-add"
        disabled={!canAdd}
        title={canAdd ? t("add_account") : fillPlaceholders(t("account_limit"), MAX_ACCOUNTS)}
        aria-label={t("add_account")}
        onClick={() => accountSwitcher.add()}
      >
        <PlusIcon />
      </button>
    </div>
  );
}

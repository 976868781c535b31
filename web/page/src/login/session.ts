import { accountFromCreds, type Account, type Result } from "../accounts/accounts";
import { accountsStore as defaultAccounts, type AccountsStore } from "../accounts/accountsStore";
import { loadServerConfig, saveServerConfig } from "../config/serverConfig";
import type { LoginCreds } from "../ipc/types";

// Makes an account the active one. Its addresses become the stored configuration, with the log level
// kept from the stored one: the log level is one setting for all accounts, the addresses follow the
// account. The IM core's logout, the reset of the per-account stores and the IM core's sign-in join
// this sequence once the IM core is part of the page.
export async function switchSession(
  account: Account,
  accounts: AccountsStore = defaultAccounts,
): Promise<Result<Account>> {
  saveServerConfig({ ...account.server, logLevel: loadServerConfig().logLevel });
  accounts.setActive(account.userID);
  return { ok: true, value: account };
}

// Stores the account of a confirmed sign-in (replacing the same user's earlier entry) and switches to it.
export async function addAccount(
  creds: LoginCreds,
  accounts: AccountsStore = defaultAccounts,
  now: () => number = Date.now,
): Promise<Result<Account>> {
  const built = accountFromCreds(creds, loadServerConfig(), now());
  if (!built.ok) return built;
  accounts.upsert(built.value);
  return switchSession(built.value, accounts);
}

import type { Account, Result } from "../accounts/accounts";
import { accountsStore, type AccountsStore } from "../accounts/accountsStore";
import { navigate as routerNavigate } from "../app/router";
import { session } from "../login/session";
import { createStore } from "../store/store";

export interface AccountSwitcherDeps {
  accounts: AccountsStore;
  switchToAccount: (userID: string) => Promise<Result<Account>>;
  isSignedIn: () => boolean;
  navigate: (to: string, options?: { replace?: boolean; state?: unknown }) => void;
}

// The one account-switching controller behind the rail, the accounts menu and the settings screen.
export function createAccountSwitcher(deps: AccountSwitcherDeps) {
  const store = createStore({ switching: false, error: "" });
  return {
    store,
    // Does nothing for the active account or while a switch runs, so the caller's menu stays open.
    async select(userID: string, close: () => void = () => undefined): Promise<void> {
      if (store.get().switching || userID === deps.accounts.store.get().activeUserID) return;
      store.set({ switching: true, error: "" });
      try {
        const result = await deps.switchToAccount(userID);
        if (result.ok) close();
        else if (deps.isSignedIn()) store.set({ error: result.error });
        else deps.navigate("/login", { replace: true, state: { error: result.error } });
      } finally {
        store.set({ switching: false });
      }
    },
    // Signing out leads to the next kept account like a switch does: the overlay covers the screen and
    // the chat screen stays while the next account signs in.
    async signOut<T>(run: () => Promise<T>): Promise<T> {
      store.set({ switching: true, error: "" });
      try {
        return await run();
      } finally {
        store.set({ switching: false });
      }
    },
    add(close: () => void = () => undefined): void {
      close();
      deps.navigate("/login?add=1");
    },
    clearError: () => store.set({ error: "" }),
  };
}

export type AccountSwitcher = ReturnType<typeof createAccountSwitcher>;

export const accountSwitcher: AccountSwitcher = createAccountSwitcher({
  accounts: accountsStore,
  switchToAccount: (userID) => session.switchToAccount(userID),
  isSignedIn: () => session.isSignedIn(),
  navigate: routerNavigate,
});

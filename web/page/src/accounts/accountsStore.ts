import { createStore, type Store } from "../store/store";
import { readKey, removeKey, writeKey } from "../storage";
import { StorageKeys } from "../storageKeys";
import { loadServerConfig, type ServerConfig } from "../config/serverConfig";
import * as ops from "./accounts";
import type { Account, AccountsState } from "./accounts";

// Reads the stored accounts. When the list has never been written, the earlier single-account keys are
// turned into a one-account list once and removed.
export function loadAccounts(now: () => number = Date.now): AccountsState {
  const raw = readKey(StorageKeys.accounts);
  if (raw === null) return migrateLegacyAccount(now);
  const accounts = ops.parseAccounts(raw);
  const stored = readKey(StorageKeys.activeAccount) ?? "";
  const activeUserID = accounts.some((account) => account.userID === stored) ? stored : "";
  return { accounts, activeUserID };
}

function migrateLegacyAccount(now: () => number): AccountsState {
  const userID = readKey(StorageKeys.legacyImUserID);
  const imToken = readKey(StorageKeys.legacyImToken);
  if (!userID || !imToken) return { accounts: [], activeUserID: "" };
  const account: Account = {
    userID,
    imToken,
    zelquinToken: readKey(StorageKeys.legacyAccountToken) ?? "",
    nickname: "",
    faceURL: "",
    server: loadServerConfig(),
    addedAt: now(),
  };
  const state = { accounts: [account], activeUserID: userID };
  persist(state);
  removeKey(StorageKeys.legacyImUserID);
  removeKey(StorageKeys.legacyImToken);
  removeKey(StorageKeys.legacyAccountToken);
  return state;
}

function persist(state: AccountsState): void {
  writeKey(StorageKeys.accounts, JSON.stringify(state.accounts));
  writeKey(StorageKeys.activeAccount, state.activeUserID);
}

// The store with its operations; every change writes both keys.
export function createAccountsStore(initial: AccountsState) {
  const store: Store<AccountsState> = createStore(initial);
  const commit = (next: AccountsState) => {
    store.set(next);
    persist(next);
  };
  return {
    store,
    upsert: (account: Account) => commit(ops.upsert(store.get(), account)),
    setActive: (userID: string) => commit(ops.setActive(store.get(), userID)),
    updateProfile(userID: string, profile: { nickname?: string; faceURL?: string }): void {
      const next = ops.updateProfile(store.get(), userID, profile);
      if (next) commit(next);
    },
    updateServer: (userID: string, server: ServerConfig) =>
      commit(ops.updateServer(store.get(), userID, server)),
    remove(userID: string): Account | undefined {
      const { state, next } = ops.remove(store.get(), userID);
      commit(state);
      return next;
    },
    activeAccount: () => ops.activeAccount(store.get()),
  };
}

export type AccountsStore = ReturnType<typeof createAccountsStore>;

// Loaded when the page's modules load, before the root component mounts.
export const accountsStore: AccountsStore = createAccountsStore(loadAccounts());

// The active account's platform token, sent with every platform API call ("" when none).
export function activeZelquinToken(): string {
  return accountsStore.activeAccount()?.zelquinToken ?? "";
}

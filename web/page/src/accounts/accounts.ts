// The signed-in accounts (at most MAX_ACCOUNTS offered) and which one is active, as pure operations
// over one state value. The store in accountsStore.ts applies them and persists the result.
import type { LoginCreds } from "../ipc/types";
import { plainServerConfig, serverConfigFromRecord, type ServerConfig } from "../config/serverConfig";
import { parseStoredJson } from "../storage";

export interface Account {
  userID: string;
  imToken: string;
  zelquinToken: string;
  nickname: string;
  faceURL: string;
  server: ServerConfig;
  /** Milliseconds since the Unix epoch when first added; kept when the same user signs in again. */
  addedAt: number;
}

export interface AccountsState {
  accounts: Account[];
  /** The active account's user ID, "" when none. */
  activeUserID: string;
}

export const MAX_ACCOUNTS = 20;

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

export function canAddAccount(state: AccountsState): boolean {
  return state.accounts.length < MAX_ACCOUNTS;
}

export function activeAccount(state: AccountsState): Account | undefined {
  return state.accounts.find((account) => account.userID === state.activeUserID);
}

// Replaces the account of the same user in place (keeping its first addedAt) or appends it.
export function upsert(state: AccountsState, account: Account): AccountsState {
  const index = state.accounts.findIndex((existing) => existing.userID === account.userID);
  if (index < 0) return { ...state, accounts: [...state.accounts, account] };
  const accounts = [...state.accounts];
  accounts[index] = { ...account, addedAt: state.accounts[index]!.addedAt };
  return { ...state, accounts };
}

export function setActive(state: AccountsState, userID: string): AccountsState {
  return { ...state, activeUserID: userID };
}

// Null when nothing changes (the account is missing or both values are already as given).
export function updateProfile(
  state: AccountsState,
  userID: string,
  profile: { nickname?: string; faceURL?: string },
): AccountsState | null {
  const index = state.accounts.findIndex((account) => account.userID === userID);
  const current = state.accounts[index];
  if (!current) return null;
  const nickname = profile.nickname ?? current.nickname;
  const faceURL = profile.faceURL ?? current.faceURL;
  if (nickname === current.nickname && faceURL === current.faceURL) return null;
  const accounts = [...state.accounts];
  accounts[index] = { ...current, nickname, faceURL };
  return { ...state, accounts };
}

export function updateServer(state: AccountsState, userID: string, server: ServerConfig): AccountsState {
  return {
    ...state,
    accounts: state.accounts.map((account) =>
      account.userID === userID ? { ...account, server: plainServerConfig(server) } : account,
    ),
  };
}

// Removing the active account clears the active user and suggests the first remaining account.
export function remove(
  state: AccountsState,
  userID: string,
): { state: AccountsState; next: Account | undefined } {
  const accounts = state.accounts.filter((account) => account.userID !== userID);
  if (state.activeUserID !== userID) return { state: { ...state, accounts }, next: undefined };
  return { state: { accounts, activeUserID: "" }, next: accounts[0] };
}

// A confirmed login must name the user and carry the IM token; anything less is not an account.
export function accountFromCreds(creds: LoginCreds, server: ServerConfig, now: number): Result<Account> {
  if (!creds || typeof creds.userID !== "string" || creds.userID === "") {
    return { ok: false, error: "sign-in answer has no user ID" };
  }
  if (typeof creds.imToken !== "string" || creds.imToken === "") {
    return { ok: false, error: "sign-in answer has no IM token" };
  }
  return {
    ok: true,
    value: {
      userID: creds.userID,
      imToken: creds.imToken,
      zelquinToken: typeof creds.zelquinToken === "string" ? creds.zelquinToken : "",
      nickname: typeof creds.nickname === "string" ? creds.nickname : "",
      faceURL: typeof creds.faceURL === "string" ? creds.faceURL : "",
      server: plainServerConfig(server),
      addedAt: now,
    },
  };
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// One stored element; null drops it (no user ID or no IM token).
function accountFromRecord(record: unknown): Account | null {
  if (record === null || typeof record !== "object") return null;
  const fields = record as Record<string, unknown>;
  const userID = text(fields.userID);
  const imToken = text(fields.imToken);
  if (userID === "" || imToken === "") return null;
  return {
    userID,
    imToken,
    zelquinToken: text(fields.zelquinToken),
    nickname: text(fields.nickname),
    faceURL: text(fields.faceURL),
    server: serverConfigFromRecord(fields.server),
    addedAt: typeof fields.addedAt === "number" ? fields.addedAt : 0,
  };
}

// The stored list: an array read element by element; anything else is an empty list.
export function parseAccounts(raw: string): Account[] {
  const parsed = parseStoredJson(raw);
  if (!Array.isArray(parsed)) return [];
  return parsed.map(accountFromRecord).filter((account): account is Account => account !== null);
}

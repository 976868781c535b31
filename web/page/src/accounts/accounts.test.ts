import { beforeEach, describe, expect, it } from "vitest";
import { defaultServerConfig, serverConfigFor } from "../config/serverConfig";
import {
  accountFromCreds,
  activeAccount,
  canAddAccount,
  MAX_ACCOUNTS,
  parseAccounts,
  remove,
  upsert,
  updateProfile,
  type Account,
  type AccountsState,
} from "./accounts";
import { createAccountsStore, loadAccounts } from "./accountsStore";

const server = serverConfigFor("chat.example.org");

function account(userID: string, extra: Partial<Account> = {}): Account {
  return {
    userID,
    imToken: `im-${userID}`,
    zelquinToken: "",
    nickname: "",
    faceURL: "",
    server,
    addedAt: 1,
    ...extra,
  };
}

function state(ids: string[], activeUserID = ""): AccountsState {
  return { accounts: ids.map((id, index) => account(id, { addedAt: index + 1 })), activeUserID };
}

describe("account operations", () => {
  it("signing in again as a listed user keeps its place and first addedAt and takes the new tokens", () => {
    const next = upsert(state(["a", "b", "c"]), account("b", { imToken: "fresh", addedAt: 999 }));
    expect(next.accounts.map((a) => a.userID)).toEqual(["a", "b", "c"]);
    expect(next.accounts[1]).toMatchObject({ imToken: "fresh", addedAt: 2 });
    expect(upsert(state(["a"]), account("z")).accounts.map((a) => a.userID)).toEqual(["a", "z"]);
  });

  it("removing the active account of three suggests the first remaining one", () => {
    const { state: next, next: suggested } = remove(state(["a", "b", "c"], "a"), "a");
    expect(next.activeUserID).toBe("");
    expect(suggested?.userID).toBe("b");
    expect(activeAccount(next)).toBeUndefined();
  });

  it("removing an inactive account suggests nothing and keeps the active one", () => {
    const { state: next, next: suggested } = remove(state(["a", "b", "c"], "a"), "c");
    expect(suggested).toBeUndefined();
    expect(activeAccount(next)?.userID).toBe("a");
    expect(next.accounts.map((a) => a.userID)).toEqual(["a", "b"]);
  });

  it("reports no change to the profile when nothing differs or the account is missing", () => {
    const start = state(["a"]);
    expect(updateProfile(start, "a", { nickname: "" })).toBeNull();
    expect(updateProfile(start, "zz", { nickname: "Ann" })).toBeNull();
    expect(updateProfile(start, "a", { faceURL: "https://x/y.png" })?.accounts[0]).toMatchObject({
      nickname: "",
      faceURL: "https://x/y.png",
    });
  });

  it("offers a new account only below the limit", () => {
    const ids = Array.from({ length: MAX_ACCOUNTS }, (_, i) => `u${i}`);
    expect(canAddAccount(state(ids.slice(1)))).toBe(true);
    expect(canAddAccount(state(ids))).toBe(false);
  });

  it.each([
    ["an empty user ID", { userID: "", imToken: "t" }, "sign-in answer has no user ID"],
    ["an empty IM token", { userID: "u", imToken: "" }, "sign-in answer has no IM token"],
  ])("refuses a login with %s", (_name, creds, error) => {
    const result = accountFromCreds({ nickname: "", faceURL: "", zelquinToken: "", ...creds }, server, 5);
    expect(result).toEqual({ ok: false, error });
  });
});

describe("stored accounts", () => {
  beforeEach(() => localStorage.clear());

  it("reads elements leniently and drops the invalid ones", () => {
    const raw = JSON.stringify([
      { userID: "a", imToken: "t" },
      { userID: "", imToken: "t" },
      { userID: "b" },
      "junk",
      { userID: "c", imToken: "t", nickname: "Cee", addedAt: 7, server: { serverIP: "x.example.org" } },
    ]);
    const accounts = parseAccounts(raw);
    expect(accounts.map((a) => a.userID)).toEqual(["a", "c"]);
    expect(accounts[0]).toEqual({
      userID: "a",
      imToken: "t",
      zelquinToken: "",
      nickname: "",
      faceURL: "",
      server: defaultServerConfig,
      addedAt: 0,
    });
    expect(accounts[1]).toMatchObject({ nickname: "Cee", addedAt: 7, server: { serverIP: "x.example.org" } });
    expect(parseAccounts("{}")).toEqual([]);
    expect(parseAccounts("[oops")).toEqual([]);
  });

  it("migrates the single-account keys once and removes them", () => {
    localStorage.setItem("zelquin.im.userID", "old");
    localStorage.setItem("zelquin.im.token", "im-old");
    localStorage.setItem("zelquin.account.token", "zq-old");
    const loaded = loadAccounts(() => 1234);
    expect(loaded.activeUserID).toBe("old");
    expect(loaded.accounts).toEqual([
      {
        userID: "old",
        imToken: "im-old",
        zelquinToken: "zq-old",
        nickname: "",
        faceURL: "",
        server: defaultServerConfig,
        addedAt: 1234,
      },
    ]);
    expect(JSON.parse(localStorage.getItem("zelquin.accounts")!)).toEqual(loaded.accounts);
    expect(localStorage.getItem("zelquin.accounts.active")).toBe("old");
    for (const key of ["zelquin.im.userID", "zelquin.im.token", "zelquin.account.token"]) {
      expect(localStorage.getItem(key)).toBeNull();
    }
  });

  it("does not read the single-account keys when a list is stored, even an empty one", () => {
    localStorage.setItem("zelquin.accounts", "[]");
    localStorage.setItem("zelquin.im.userID", "old");
    localStorage.setItem("zelquin.im.token", "im-old");
    expect(loadAccounts()).toEqual({ accounts: [], activeUserID: "" });
    expect(localStorage.getItem("zelquin.im.userID")).toBe("old");
  });

  it("writes nothing when there is neither a list nor a complete earlier account", () => {
    localStorage.setItem("zelquin.im.userID", "old");
    expect(loadAccounts()).toEqual({ accounts: [], activeUserID: "" });
    expect(localStorage.getItem("zelquin.accounts")).toBeNull();
  });

  it("counts a stored active user that is not in the list as none", () => {
    localStorage.setItem("zelquin.accounts", JSON.stringify([account("a")]));
    localStorage.setItem("zelquin.accounts.active", "ghost");
    expect(loadAccounts().activeUserID).toBe("");
  });

  it("writes both keys on every change", () => {
    const accounts = createAccountsStore({ accounts: [], activeUserID: "" });
    accounts.upsert(account("a"));
    accounts.upsert(account("b"));
    accounts.setActive("b");
    expect(loadAccounts()).toEqual(accounts.store.get());
    expect(accounts.remove("b")?.userID).toBe("a");
    expect(localStorage.getItem("zelquin.accounts.active")).toBe("");
    expect(JSON.parse(localStorage.getItem("zelquin.accounts")!)).toHaveLength(1);
  });
});

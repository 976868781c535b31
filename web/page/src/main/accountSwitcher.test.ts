import { describe, expect, it, vi } from "vitest";
import type { Account, Result } from "../accounts/accounts";
import { createAccountsStore } from "../accounts/accountsStore";
import { defaultServerConfig } from "../config/serverConfig";
import { createAccountSwitcher } from "./accountSwitcher";

const account = (userID: string): Account => ({
  userID,
  imToken: `im-${userID}`,
  zelquinToken: "",
  nickname: "",
  faceURL: "",
  server: { ...defaultServerConfig },
  addedAt: 0,
});

function setup(answer: Result<Account>, signedInAfter: boolean) {
  const accounts = createAccountsStore({ accounts: [account("a"), account("b")], activeUserID: "a" });
  const deps = {
    accounts,
    switchToAccount: vi.fn(async () => answer),
    isSignedIn: () => signedInAfter,
    navigate: vi.fn(),
  };
  return { deps, switcher: createAccountSwitcher(deps), close: vi.fn() };
}

describe("account switcher", () => {
  it("does nothing for the active account, so the menu stays open", async () => {
    const { deps, switcher, close } = setup({ ok: true, value: account("a") }, true);
    await switcher.select("a", close);
    expect(deps.switchToAccount).not.toHaveBeenCalled();
    expect(close).not.toHaveBeenCalled();
  });

  it("ignores a second select while one runs and closes after success", async () => {
    const { deps, switcher, close } = setup({ ok: true, value: account("b") }, true);
    const first = switcher.select("b", close);
    expect(switcher.store.get().switching).toBe(true);
    await switcher.select("b", close);
    await first;
    expect(deps.switchToAccount).toHaveBeenCalledTimes(1);
    expect(close).toHaveBeenCalledTimes(1);
    expect(switcher.store.get()).toEqual({ switching: false, error: "" });
  });

  it.each([
    ["still signed in: the error shows in place", true, "gone", undefined],
    [
      "nobody signed in: the sign-in screen gets the error",
      false,
      "",
      ["/login", { replace: true, state: { error: "gone" } }],
    ],
  ])("a failed switch, %s", async (_case, signedIn, shownError, navigation) => {
    const { deps, switcher, close } = setup({ ok: false, error: "gone" }, signedIn);
    await switcher.select("b", close);
    expect(close).not.toHaveBeenCalled();
    expect(switcher.store.get()).toEqual({ switching: false, error: shownError });
    if (navigation) expect(deps.navigate).toHaveBeenCalledWith(...navigation);
    else expect(deps.navigate).not.toHaveBeenCalled();
  });

  it("adds through the sign-in screen in add mode after closing the caller", () => {
    const { deps, switcher, close } = setup({ ok: true, value: account("a") }, true);
    switcher.add(close);
    expect(close).toHaveBeenCalled();
    expect(deps.navigate).toHaveBeenCalledWith("/login?add=1");
  });
});

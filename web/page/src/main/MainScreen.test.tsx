import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountsStore } from "../accounts/accountsStore";
import { defaultServerConfig } from "../config/serverConfig";
import { e2eeDialogStore } from "../e2ee/E2eeDialogs";
import { session } from "../login/session";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { AccountMenu } from "./AccountMenu";
import { accountSwitcher } from "./accountSwitcher";
import { MainScreen } from "./MainScreen";

const LIMIT_TEXT = "You can stay signed in to 20 accounts at once.";

function keepAccounts(count: number) {
  for (const account of accountsStore.store.get().accounts) accountsStore.remove(account.userID);
  for (let n = 1; n <= count; n++) {
    accountsStore.upsert({
      userID: `u${n}`,
      imToken: `im-${n}`,
      zelquinToken: "",
      nickname: `User ${n}`,
      faceURL: "",
      server: { ...defaultServerConfig },
      addedAt: n,
    });
  }
  accountsStore.setActive("u1");
}

describe("main screen frame", () => {
  let root: HTMLElement;
  const button = (label: string) =>
    [...root.querySelectorAll("button")].find(
      (element) => element.textContent?.trim() === label || element.getAttribute("aria-label") === label,
    ) as HTMLButtonElement;
  const click = (label: string) => act(() => button(label).click());

  beforeEach(async () => {
    localStorage.clear();
    keepAccounts(2);
    root = document.createElement("div");
    document.body.appendChild(root);
    await act(() =>
      render(
        <>
          <MainScreen />
          <ConfirmDialog />
        </>,
        root,
      ),
    );
  });

  afterEach(async () => {
    await act(() => render(null, root));
    root.remove();
    accountSwitcher.store.set({ switching: false, error: "" });
    vi.restoreAllMocks();
  });

  it("opens on chats and switches tabs from the navigation rail", async () => {
    expect(root.textContent).toContain("No conversations yet");
    await click("Settings");
    expect(root.querySelector(".settings-title")?.textContent).toBe("Me");
    expect(button("Settings").getAttribute("aria-current")).toBe("true");
    await click("Contacts");
    expect(root.querySelector(".settings")).toBeNull();
    await click("Chats");
    expect(root.textContent).toContain("No conversations yet");
  });

  it("opens the linked-devices and chat-backup dialogs from the settings' encryption rows", async () => {
    await click("Settings");
    await click("Linked devices");
    expect(e2eeDialogStore.get().open).toBe("devices");
    await click("Chat backup");
    expect(e2eeDialogStore.get().open).toBe("backup");
    await act(() => e2eeDialogStore.set({ open: "" }));
  });

  it("covers the screen while an account switch runs", async () => {
    expect(root.querySelector(".switching-overlay")).toBeNull();
    await act(() => accountSwitcher.store.set({ switching: true }));
    expect(root.querySelector(".switching-overlay")?.textContent).toBe("Switching account…");
  });

  it("marks the active account in the rail", () => {
    const rail = [...root.querySelectorAll(".rail-account")] as HTMLElement[];
    expect(rail.map((element) => element.title)).toEqual(["User 1 · Active", "User 2"]);
  });

  it("keeps the account when sign-out is answered no", async () => {
    const signOut = vi.spyOn(session, "signOut");
    await click("Settings");
    await click("Sign out");
    expect(root.querySelector(".confirm-dialog")?.textContent).toContain("Sign out of this account?");
    await click("Cancel");
    expect(root.querySelector(".confirm-dialog")).toBeNull();
    expect(signOut).not.toHaveBeenCalled();
    expect(accountsStore.store.get().accounts).toHaveLength(2);
    expect(root.querySelector(".settings-title")?.textContent).toBe("Me");
  });

  it("offers no further account at 20, in the rail, the settings and the menu", async () => {
    await act(() => keepAccounts(20));
    const plus = root.querySelector(".rail-add") as HTMLButtonElement;
    expect(plus.disabled).toBe(true);
    expect(plus.title).toBe(LIMIT_TEXT);
    await click("Settings");
    expect(button("Add account").disabled).toBe(true);
    expect(root.textContent).toContain(LIMIT_TEXT);

    const menuRoot = document.createElement("div");
    const close = vi.fn();
    await act(() => render(<AccountMenu close={close} signOut={async () => undefined} />, menuRoot));
    const add = [...menuRoot.querySelectorAll("button")].find((b) => b.textContent === "Add account")!;
    expect(add.disabled).toBe(true);
    expect(menuRoot.textContent).toContain(LIMIT_TEXT);
    const active = menuRoot.querySelector(".account-row.active") as HTMLButtonElement;
    expect(active.disabled).toBe(true);
    await act(() => active.click());
    expect(close).not.toHaveBeenCalled();
    await act(() => render(null, menuRoot));
  });
});

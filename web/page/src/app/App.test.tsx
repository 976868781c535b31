import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

// The page's modules load the stored accounts once, so each case loads them afresh over its storage.
async function mountApp() {
  vi.resetModules();
  const { installQrFakes } = await import("../login/loginFakes.test-support");
  const fakes = installQrFakes();
  const { App } = await import("./App");
  const root = document.createElement("div");
  document.body.appendChild(root);
  const seen: string[] = [];
  // The screen in the root after each change: an empty one between two screens would be painted too.
  const screens: string[] = [];
  const screenNow = () =>
    root.querySelector(".main-frame")
      ? "chat"
      : root.querySelector(".restoring")
        ? "restoring"
        : root.querySelector(".login")
          ? "login"
          : "none";
  const observer = new MutationObserver(() => {
    seen.push(root.textContent ?? "");
    if (screens.at(-1) !== screenNow()) screens.push(screenNow());
  });
  observer.observe(root, { childList: true, subtree: true, characterData: true });
  await act(() => render(<App />, root));
  for (let round = 0; round < 5; round++) await act(async () => await Promise.resolve());
  return {
    root,
    seen,
    screens,
    async unmount() {
      observer.disconnect();
      await act(() => render(null, root));
      root.remove();
      fakes.uninstall();
    },
  };
}

describe("App boot", { timeout: 20_000 }, () => {
  // The first import transforms the whole page, which can be slow on a busy machine; later imports
  // only evaluate the modules again.
  beforeAll(async () => {
    await import("./App");
    await import("../main/signedIn");
  }, 60_000);

  beforeEach(() => {
    localStorage.clear();
    history.replaceState(null, "", "#/");
  });
  afterEach(() => vi.restoreAllMocks());

  it("with no active account never shows the restoring screen and lands on /login", async () => {
    const app = await mountApp();
    expect(location.hash).toBe("#/login");
    expect(app.root.querySelector("img[alt='Zelquin login QR']")).not.toBeNull();
    expect(
      [app.root.textContent, ...app.seen].some((text) => text.includes("Signing in — connecting…")),
    ).toBe(false);
    await app.unmount();
  });

  it("restores the active account and falls back to /chat", async () => {
    localStorage.setItem("zelquin.accounts", JSON.stringify([{ userID: "alice", imToken: "t" }]));
    localStorage.setItem("zelquin.accounts.active", "alice");
    const app = await mountApp();
    expect(app.seen.some((text) => text.includes("Signing in — connecting…"))).toBe(true);
    // The restore signs the IM core in, which takes a few more turns of the event loop.
    await vi.waitFor(async () => {
      await act(async () => await Promise.resolve());
      expect(location.hash).toBe("#/chat");
    });
    await app.unmount();
  });

  it("signing out in the settings leads to the next account's chats without passing the sign-in screen", async () => {
    localStorage.setItem(
      "zelquin.accounts",
      JSON.stringify([
        { userID: "alice", imToken: "t" },
        { userID: "bob", imToken: "u" },
      ]),
    );
    localStorage.setItem("zelquin.accounts.active", "alice");
    const app = await mountApp();
    await vi.waitFor(async () => {
      await act(async () => await Promise.resolve());
      expect(location.hash).toBe("#/chat");
      // the address changes before the frame; the chat screen is drawn with the render that follows
      expect(app.root.querySelector(".nav-settings")).not.toBeNull();
    });
    const routes: string[] = [];
    const onHash = () => routes.push(location.hash);
    addEventListener("hashchange", onHash);
    const click = (selector: string) => act(() => app.root.querySelector<HTMLElement>(selector)!.click());
    await click(".nav-settings");
    await click(".settings-row.danger");
    await click(".confirm-dialog .primary");
    await vi.waitFor(async () => {
      await act(async () => await Promise.resolve());
      expect(localStorage.getItem("zelquin.accounts.active")).toBe("bob");
      expect(app.root.querySelector(".switching-overlay")).toBeNull();
    });
    removeEventListener("hashchange", onHash);
    expect(location.hash).toBe("#/chat");
    expect(routes).not.toContain("#/login");
    await app.unmount();
  });

  // A redirect draws its target in the frame that first shows the route, never an empty frame before it.
  it.each([
    { start: "#/", account: false, screens: ["login"] },
    { start: "#/chat", account: false, screens: ["login"] },
    { start: "#/", account: true, screens: ["restoring", "chat"] },
    { start: "#/login", account: true, screens: ["restoring", "login"] },
  ])("from $start (account: $account) shows $screens and nothing between", async (start) => {
    localStorage.setItem("zelquin.accounts", JSON.stringify([{ userID: "alice", imToken: "t" }]));
    if (start.account) localStorage.setItem("zelquin.accounts.active", "alice");
    history.replaceState(null, "", start.start);
    const app = await mountApp();
    await vi.waitFor(async () => {
      await act(async () => await Promise.resolve());
      expect(app.screens.at(-1)).toBe(start.screens.at(-1));
    });
    expect(app.screens).toEqual(start.screens);
    await app.unmount();
  });

  it("sends /chat without an active account to /login", async () => {
    localStorage.setItem("zelquin.accounts", JSON.stringify([{ userID: "alice", imToken: "t" }]));
    history.replaceState(null, "", "#/chat");
    const app = await mountApp();
    expect(location.hash).toBe("#/login");
    await app.unmount();
  });
});

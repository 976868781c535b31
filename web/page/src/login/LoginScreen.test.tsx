import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountsStore } from "../accounts/accountsStore";
import { navigate } from "../app/router";
import { LoginScreen } from "./LoginScreen";
import { answer, creds, installQrFakes } from "./loginFakes.test-support";

describe("LoginScreen with the QR panel", () => {
  let fakes: ReturnType<typeof installQrFakes>;
  let root: HTMLElement;

  // Moves the fake clock and lets the promise chains and re-renders it started run out.
  const settle = async (ms = 0) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    for (let round = 0; round < 3; round++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
      });
    }
  };
  const button = (label: string) =>
    [...root.querySelectorAll("button")].find(
      (element) => element.textContent === label,
    ) as HTMLButtonElement;
  const userIDs = () => accountsStore.store.get().accounts.map((account) => account.userID);

  beforeEach(async () => {
    vi.useFakeTimers();
    localStorage.clear();
    for (const account of accountsStore.store.get().accounts) accountsStore.remove(account.userID);
    fakes = installQrFakes();
    navigate("/login", { replace: true });
    root = document.createElement("div");
    document.body.appendChild(root);
    await act(() => render(<LoginScreen />, root));
    await settle();
  });

  afterEach(async () => {
    await act(() => render(null, root));
    root.remove();
    fakes.uninstall();
    vi.useRealTimers();
  });

  it("drops a late confirmation of a code that was refreshed, then signs in with the new code", async () => {
    const image = root.querySelector("img[alt='Zelquin login QR']") as HTMLImageElement;
    expect(image.src.startsWith("data:image/svg+xml")).toBe(true);

    await settle(2000); // first poll of u1 stays in flight
    await settle(2000);
    fakes.polls[1]!.reply.resolve(answer.expired());
    await settle();
    expect(root.textContent).toContain("QR code expired");

    await act(() => button("Refresh").click());
    await settle();
    expect(fakes.ipc.callsOf("desktop_login_create")).toHaveLength(2);
    expect(root.querySelector("img[alt='Zelquin login QR']")).not.toBeNull();

    fakes.polls[0]!.reply.resolve(answer.confirmed(creds("mallory")));
    await settle();
    expect(userIDs()).toEqual([]);
    expect(location.hash).toBe("#/login");

    await settle(2000);
    const poll = fakes.polls[2]!;
    expect(poll.uuid).toBe("u2");
    poll.reply.resolve(answer.confirmed(creds("alice")));
    await settle();
    expect(userIDs()).toEqual(["alice"]);
    expect(accountsStore.activeAccount()).toMatchObject({
      userID: "alice",
      imToken: "im-alice",
      zelquinToken: "zq-alice",
    });
    expect(JSON.parse(localStorage.getItem("zelquin.accounts")!)).toHaveLength(1);
    expect(location.hash).toBe("#/chat");
  });

  it("treats a confirmation without an IM token as an error and offers a new code", async () => {
    await settle(2000);
    fakes.polls[0]!.reply.resolve(answer.confirmed(creds("bob", "")));
    await settle();
    expect(userIDs()).toEqual([]);
    expect(root.querySelector(".login-error")?.textContent).toBe("sign-in answer has no IM token");
    expect(fakes.ipc.callsOf("desktop_login_create")).toHaveLength(2);
    expect(root.querySelector("img[alt='Zelquin login QR']")).not.toBeNull();
  });

  it("shows network text as text, never as markup", async () => {
    fakes.ipc.on("desktop_login_create", () => {
      throw "<img src=x onerror=alert(1)>desktop_login: bad";
    });
    await act(() => render(null, root));
    await act(() => render(<LoginScreen />, root));
    await settle();
    expect(root.querySelector(".qr-error")?.textContent).toBe(
      "<img src=x onerror=alert(1)>desktop_login: bad",
    );
    expect(root.querySelector(".qr-box img")).toBeNull();
  });

  describe("server dialog from the gear", () => {
    const input = (name: string) => root.querySelector(`input[name='${name}']`) as HTMLInputElement;
    const type = async (name: string, value: string) => {
      const field = input(name);
      field.value = value;
      await act(() => void field.dispatchEvent(new Event("input", { bubbles: true })));
    };
    const openDialog = async () => {
      await act(() => (root.querySelector("button[title='Server settings']") as HTMLButtonElement).click());
    };
    const pressed = () => root.querySelector(".segmented button[aria-pressed='true']")?.textContent;

    it("saves typed addresses, then shows a new code from the new server", async () => {
      await openDialog();
      expect(input("serverIP").getAttribute("autocapitalize")).toBe("off");
      expect(pressed()).toBe("Use domain");
      await type("serverIP", "10.0.0.5");
      expect(input("authUrl").value).toBe("http://10.0.0.5:10008");
      expect(pressed()).toBe("Use IP address");
      await type("logLevel", "4a2");
      expect(input("logLevel").value).toBe("42");

      await act(() => button("Save").click());
      await settle();
      expect(root.querySelector(".server-dialog")).toBeNull();
      expect(JSON.parse(localStorage.getItem("zelquin.serverConfig")!)).toEqual({
        serverIP: "10.0.0.5",
        authUrl: "http://10.0.0.5:10008",
        imApiUrl: "http://10.0.0.5:10002",
        imWsUrl: "ws://10.0.0.5:10001",
        logLevel: 42,
        version: 4,
      });
      const creates = fakes.ipc.callsOf("desktop_login_create");
      expect(creates).toHaveLength(2);
      expect(creates[1]).toMatchObject({ apiBaseUrl: "http://10.0.0.5:10008" });
      expect(root.querySelector("[data-testid='qr-short-code']")?.textContent).toBe("U2");
    });

    it.each([
      ["cancel", async () => act(() => button("Cancel").click())],
      [
        "Escape",
        async () => act(() => void globalThis.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }))),
      ],
      [
        "a press outside",
        async () =>
          act(
            () =>
              void root
                .querySelector(".modal-backdrop")!
                .dispatchEvent(new MouseEvent("mousedown", { bubbles: true })),
          ),
      ],
    ])("%s closes without writing", async (_how, close) => {
      await openDialog();
      await type("serverIP", "10.0.0.5");
      await close();
      expect(root.querySelector(".server-dialog")).toBeNull();
      expect(localStorage.getItem("zelquin.serverConfig")).toBeNull();
      expect(fakes.ipc.callsOf("desktop_login_create")).toHaveLength(1);
    });

    it("refuses an empty address and a platform address that is not http", async () => {
      await openDialog();
      await type("serverIP", "  ");
      await act(() => button("Save").click());
      expect(root.querySelector(".form-error")?.textContent).toBe("Please enter a server address.");
      await type("serverIP", "example.org");
      await type("authUrl", "ftp://x");
      expect(input("authUrl").getAttribute("aria-invalid")).toBe("true");
      expect(button("Save").disabled).toBe(true);
      expect(localStorage.getItem("zelquin.serverConfig")).toBeNull();
    });
  });
});

import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../shell/fakeShell.test-support";
import { createShell } from "../shell/shell";
import { UpdateDialog } from "./UpdateDialog";
import { createUpdater } from "./updater";

async function mount() {
  const fake = new FakeShell();
  fake.offer = { version: "0.2.27", body: "\n  Faster sync.  \n" };
  const updater = createUpdater({ shell: createShell(fake.invoke, fake.openChannel), log: () => undefined });
  const root = document.createElement("div");
  await act(() => render(<UpdateDialog updater={updater} />, root));
  return { fake, updater, root };
}

const backdrop = (root: HTMLElement) => root.querySelector<HTMLElement>(".modal-backdrop");

describe("UpdateDialog", () => {
  beforeEach(() => localStorage.clear());

  it("offers the update with trimmed notes, and a press outside puts it off", async () => {
    const { updater, root } = await mount();
    expect(root.innerHTML).toBe("");
    updater.store.set({ currentVersion: "0.2.26" });
    await act(() => updater.check(true));
    expect(root.querySelector("h2")?.textContent).toBe("Update available");
    expect(root.textContent).toContain("Zelquin 0.2.27 is available. You're on 0.2.26.");
    expect(root.querySelector(".update-notes")?.textContent).toBe("Faster sync.");
    await act(() => backdrop(root)!.click());
    expect(updater.store.get().stage).toBe("idle");
    expect(root.innerHTML).toBe("");
  });

  it("ignores a press outside while downloading and shows an indeterminate bar without a content length", async () => {
    const { updater, root, fake } = await mount();
    await act(() => updater.check(false));
    const installing = updater.install();
    await vi.waitFor(() => expect(fake.downloads).toHaveLength(1));
    await act(() => {
      fake.downloads[0]!.send({ event: "Started", data: { contentLength: null } });
      fake.downloads[0]!.send({ event: "Progress", data: { chunkLength: 3 * 1024 * 1024 } });
    });
    expect(root.querySelector("h2")?.textContent).toBe("Updating to 0.2.27");
    expect(root.querySelector(".update-bar")?.classList.contains("indeterminate")).toBe(true);
    expect(root.querySelector(".update-amount")?.textContent).toBe("3.0 MB");
    await act(() => backdrop(root)!.click());
    expect(updater.store.get().stage).toBe("downloading");

    await act(() => fake.downloads[0]!.send({ event: "Finished" }));
    expect(root.textContent).toContain("Installing the update. Zelquin will restart when it is done.");
    expect(root.querySelector(".update-amount")?.textContent).toBe("Installing…");
    fake.downloads[0]!.finish();
    await installing;
  });

  it("shows a manual check's failure with the hint", async () => {
    const { updater, root, fake } = await mount();
    fake.failing.set(
      "plugin:updater|check",
      "the platform `linux-x86_64` was not found in the response `platforms` object",
    );
    await act(() => updater.check(true));
    expect(root.querySelector("h2")?.textContent).toBe("Update failed");
    expect(root.querySelector(".update-error")?.textContent).toBe(
      "the platform `linux-x86_64` was not found in the response `platforms` object",
    );
    expect(root.textContent).toContain("You can keep using this version and try again later.");
  });
});

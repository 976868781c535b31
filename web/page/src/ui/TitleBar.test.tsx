import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { FakeShell } from "../shell/fakeShell.test-support";
import { DRAG_REGION_ATTRIBUTE, setShellTransport } from "../shell/shell";
import { TitleBar } from "./TitleBar";

const flush = async () => {
  for (let round = 0; round < 3; round++) await act(async () => await Promise.resolve());
};

describe("TitleBar", () => {
  afterEach(() => setShellTransport(null));

  it("drives the window through the shell and shows the real maximised state", async () => {
    const shell = new FakeShell();
    shell.maximized = true;
    setShellTransport(shell.invoke, shell.openChannel);
    const root = document.createElement("div");
    await act(() => render(<TitleBar title="Chats" />, root));
    await flush();

    const [minimize, maximize, close] = [...root.querySelectorAll("button")];
    expect(root.querySelector(".titlebar-title")?.textContent).toBe("Chats");
    expect(maximize!.title).toBe("Restore");

    await act(() => maximize!.click());
    await flush();
    expect(maximize!.title).toBe("Maximize");
    expect(shell.commands().slice(-2)).toEqual([
      "plugin:window|toggle_maximize",
      "plugin:window|is_maximized",
    ]);

    await act(() => minimize!.click());
    await act(() => close!.click());
    await flush();
    expect(shell.minimized && shell.closed).toBe(true);
    expect(shell.calls.every((call) => call.args.label === "main")).toBe(true);

    // Only the bare bar and its brand area move the window; the buttons and the logo do not.
    const dragging = [...root.querySelectorAll(`[${DRAG_REGION_ATTRIBUTE}]`)].map(
      (element) => element.className,
    );
    expect(dragging).toEqual(["titlebar", "titlebar-brand"]);
    expect(root.querySelector(".titlebar")!.getAttribute(DRAG_REGION_ATTRIBUTE)).toBe("true");
    render(null, root);
  });

  it("keeps the glyph when the shell cannot answer", async () => {
    const shell = new FakeShell();
    shell.failing.set("plugin:window|is_maximized", "Command plugin:window|is_maximized not allowed by ACL");
    setShellTransport(shell.invoke, shell.openChannel);
    const root = document.createElement("div");
    await act(() => render(<TitleBar />, root));
    await flush();
    expect(root.querySelectorAll("button")[1]!.title).toBe("Maximize");
    expect(root.querySelector(".titlebar-title")?.textContent).toBe("Zelquin");
    render(null, root);
  });
});

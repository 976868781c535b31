import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import type { BotCommand } from "./botApi";
import { BotBar } from "./BotBar";
import { commandSuggestions } from "./commands";

const COMMANDS: BotCommand[] = [
  { command: "start", description: "Begin" },
  { command: "help", description: "List" },
  { command: "hello", description: "Greet" },
];

describe("command suggestions", () => {
  it.each([
    ["/he", ["help", "hello"]],
    ["/HE", ["help", "hello"]],
    ["/hel", ["help", "hello"]],
    ["/help me", []],
    ["/", ["start", "help", "hello"]],
    ["he", []],
    ["", []],
  ])("%j suggests %j", (draft, expected) => {
    expect(commandSuggestions(COMMANDS, draft).map((entry) => entry.command)).toEqual(expected);
  });
});

describe("BotBar", () => {
  async function mount(
    props: { botId?: string; hasMessages?: boolean; draft?: string },
    commands = COMMANDS,
  ) {
    const root = document.createElement("div");
    const api = { commands: vi.fn(async () => commands) };
    const send = vi.fn();
    const draw = (next: typeof props) =>
      act(() =>
        render(
          <BotBar
            botId={next.botId ?? "bot_a"}
            hasMessages={next.hasMessages ?? false}
            draft={next.draft ?? ""}
            send={send}
            api={api}
          />,
          root,
        ),
      );
    await draw(props);
    await act(async () => undefined);
    return { root, api, send, draw };
  }
  const names = (root: Element) =>
    [...root.querySelectorAll(".bot-command-name")].map((node) => node.textContent);

  it("shows Start only while the chat is empty, and it sends /start", async () => {
    const bar = await mount({});
    bar.root.querySelector<HTMLButtonElement>(".bot-start")!.click();
    expect(bar.send).toHaveBeenCalledWith("/start");
    await bar.draw({ hasMessages: true });
    expect(bar.root.querySelector(".bot-start")).toBeNull();
  });

  it("reads the commands once per bot, suggests from the draft, and the menu toggles all of them", async () => {
    const bar = await mount({ draft: "/HE" });
    expect(names(bar.root)).toEqual(["/help", "/hello"]);
    await bar.draw({ draft: "/HEL" });
    expect(bar.api.commands).toHaveBeenCalledTimes(1);

    const menu = bar.root.querySelector<HTMLButtonElement>(".bot-menu-button")!;
    expect(menu.textContent).toBe("⌘ Commands");
    await act(() => menu.click());
    expect(names(bar.root)).toEqual(["/start", "/help", "/hello"]);
    await act(() => bar.root.querySelectorAll<HTMLButtonElement>(".bot-command")[1]!.click());
    expect(bar.send).toHaveBeenCalledWith("/help");
    expect(names(bar.root)).toEqual(["/help", "/hello"]);

    await bar.draw({ botId: "bot_b", draft: "" });
    await act(async () => undefined);
    expect(bar.api.commands.mock.calls).toEqual([["bot_a"], ["bot_b"]]);
  });

  it("without commands (the read failed) offers no menu and no suggestions", async () => {
    const root = document.createElement("div");
    const api = { commands: vi.fn(async () => Promise.reject(new Error("down"))) };
    await act(() =>
      render(<BotBar botId="bot_a" hasMessages={false} draft="/h" send={vi.fn()} api={api} />, root),
    );
    await act(async () => undefined);
    expect(root.querySelector(".bot-menu-button")).toBeNull();
    expect(root.querySelector(".bot-commands")).toBeNull();
    expect(root.querySelector(".bot-start")).not.toBeNull();
  });
});

import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readBotRecord, type BotRecord } from "./botApi";
import { BotsDialog } from "./BotsDialog";
import { advance, typeInto } from "../search/dialog.test-support";

const bot = (fields: Partial<BotRecord>) => readBotRecord(fields);
const HELPER = bot({ botId: "bot_helper", displayName: "Helper", about: "Shows off" });
const WEATHER = bot({ botId: "bot_weather", username: "weather_bot" });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function mount(api: {
  featured: () => Promise<BotRecord[]>;
  search: (k: string) => Promise<BotRecord[]>;
}) {
  const root = document.createElement("div");
  document.body.append(root);
  const props = {
    close: vi.fn(),
    openChat: vi.fn(),
    openConversationWithUser: vi.fn(async (userID: string) => ({ conversationID: `si_1001_${userID}` })),
    api: { featured: vi.fn(api.featured), search: vi.fn(api.search) },
  };
  await act(() => render(<BotsDialog {...props} />, root));
  const type = (text: string) => typeInto(root, text);
  const state = () => root.querySelector(".bots-state")?.textContent ?? null;
  const rows = () => [...root.querySelectorAll(".result-row")].map((row) => row.textContent);
  return { root, props, type, advance, state, rows };
}

describe("BotsDialog", () => {
  it("shows the featured bots at once, and searches once, 250 ms after the last change", async () => {
    const dialog = await mount({ featured: async () => [HELPER, WEATHER], search: async () => [WEATHER] });
    expect(dialog.state()).toBe("…");
    await dialog.advance(0);
    expect(dialog.rows()).toEqual(["HHelperBOTShows off", "Wweather_botBOT@weather_bot"]);

    await dialog.type("wea");
    await dialog.advance(200);
    await dialog.type("weat");
    await dialog.advance(249);
    expect(dialog.props.api.search).not.toHaveBeenCalled();
    await dialog.advance(1);
    expect(dialog.props.api.search.mock.calls).toEqual([["weat"]]);
    expect(dialog.rows()).toHaveLength(1);

    await dialog.type("  ");
    await dialog.advance(0);
    expect(dialog.props.api.featured).toHaveBeenCalledTimes(2);
    expect(dialog.rows()).toHaveLength(2);
  });

  it("tells a failed request from an empty answer", async () => {
    const dialog = await mount({
      featured: async () => [],
      search: async () => Promise.reject(new Error("bot service down")),
    });
    await dialog.advance(0);
    expect(dialog.state()).toBe("No results");
    await dialog.type("x");
    await dialog.advance(250);
    expect(dialog.state()).toBe("bot service down");
  });

  it("opens the chosen bot's conversation and closes; a failure to open shows under the list", async () => {
    const dialog = await mount({ featured: async () => [HELPER], search: async () => [] });
    await dialog.advance(0);
    await act(async () => dialog.root.querySelector<HTMLButtonElement>(".result-row")!.click());
    expect(dialog.props.openConversationWithUser).toHaveBeenCalledWith("bot_helper");
    expect(dialog.props.openChat).toHaveBeenCalledWith({ conversationID: "si_1001_bot_helper" });
    expect(dialog.props.close).toHaveBeenCalled();

    dialog.props.openConversationWithUser.mockRejectedValueOnce(new Error("offline"));
    await act(async () => dialog.root.querySelector<HTMLButtonElement>(".result-row")!.click());
    await dialog.advance(0);
    expect(dialog.root.querySelector(".dialog-error")?.textContent).toBe("offline");
    expect(dialog.rows()).toHaveLength(1);
  });

  it("closes on Escape", async () => {
    const dialog = await mount({ featured: async () => [], search: async () => [] });
    await act(() => void globalThis.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(dialog.props.close).toHaveBeenCalled();
  });
});

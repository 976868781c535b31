import { describe, expect, it, vi } from "vitest";
import type { Message } from "../chat/records";
import { createBotApi } from "./botApi";
import { keyboardOf, pressButton, readKeyboard, type KeyboardButton } from "./keyboard";

const botMessage = (ex: unknown, sendID = "bot_echo"): Message => ({
  clientMsgID: "c1",
  serverMsgID: "s1",
  sendID,
  ex: typeof ex === "string" ? ex : JSON.stringify(ex),
});
const markup = (inline_keyboard: unknown) => ({ zelquin_bot: true, reply_markup: { inline_keyboard } });

describe("reading a bot keyboard", () => {
  it.each([
    ["no inline_keyboard array", { zelquin_bot: true, reply_markup: { inline_keyboard: "rows" } }],
    ["no reply_markup object", { zelquin_bot: true, reply_markup: [] }],
    ["zelquin_bot not true", { zelquin_bot: "true", reply_markup: { inline_keyboard: [] } }],
    ["an ex that is not JSON", "{zelquin_bot"],
  ])("%s gives no keyboard", (_case, ex) => {
    expect(readKeyboard(botMessage(ex))).toBeNull();
  });

  it("reads every button kind; a row that is not a list is empty, missing texts are empty", () => {
    const rows = readKeyboard(
      botMessage(
        markup([
          [{ text: "Ping", callback_data: "ping" }, { url: "https://example.org" }],
          "not a row",
          [{ text: "App", web_app: { url: "http://127.0.0.1/app" } }, 7],
        ]),
      ),
    );
    const button = (fields: Partial<KeyboardButton>) => ({
      text: "",
      callbackData: "",
      url: "",
      webAppUrl: "",
      ...fields,
    });
    expect(rows).toEqual([
      [button({ text: "Ping", callbackData: "ping" }), button({ url: "https://example.org" })],
      [],
      [button({ text: "App", webAppUrl: "http://127.0.0.1/app" }), button({})],
    ]);
  });

  it("draws a keyboard only under a bot's own message, and none without rows", () => {
    const ex = markup([[{ text: "Pay", url: "https://pay.example" }]]);
    expect(keyboardOf(botMessage(ex))).toHaveLength(1);
    expect(keyboardOf(botMessage(ex, "1001"))).toBeNull();
    expect(keyboardOf(botMessage(markup([])))).toBeNull();
  });
});

describe("pressing a bot button", () => {
  const press = async (fields: Partial<KeyboardButton>, callback = vi.fn(async () => undefined)) => {
    const deps = { openUrl: vi.fn(async () => null), callback, failed: vi.fn() };
    const button = { text: "b", callbackData: "", url: "", webAppUrl: "", ...fields };
    await pressButton(button, { botId: "bot_echo", chatId: "1001", message: botMessage({}) }, deps);
    return deps;
  };

  it.each([
    [
      "url and callback: opens, no callback",
      { url: "https://a.example/x?y=1", callbackData: "cb" },
      "https://a.example/x?y=1",
    ],
    ["web app only", { webAppUrl: "http://127.0.0.1:10080/app" }, "http://127.0.0.1:10080/app"],
    ["url before web app", { url: "https://u.example", webAppUrl: "https://w.example" }, "https://u.example"],
    ["javascript: url", { url: "javascript:alert(1)", callbackData: "cb" }, null],
    ["file: url", { url: "file:///etc/passwd" }, null],
    ["refused web app", { webAppUrl: "zelquin://localhost/x" }, null],
    ["neither", {}, null],
  ])("%s", async (_case, fields, opened) => {
    const deps = await press(fields);
    expect(deps.openUrl.mock.calls).toEqual(opened === null ? [] : [[opened]]);
    expect(deps.callback).not.toHaveBeenCalled();
  });

  it("sends the callback with the server message id, and a failure shows the toast", async () => {
    const sent = await press({ callbackData: "ping" });
    expect(sent.callback).toHaveBeenCalledWith({
      botId: "bot_echo",
      chatId: "1001",
      messageId: "s1",
      data: "ping",
    });
    expect(sent.failed).not.toHaveBeenCalled();
    const refused = await press(
      { callbackData: "ping" },
      vi.fn(async () => Promise.reject(new Error("down"))),
    );
    expect(refused.failed).toHaveBeenCalledTimes(1);
  });
});

describe("botApi", () => {
  it("posts each call's path and body and takes lists only from arrays, with defaults", async () => {
    const replies: Record<string, unknown> = {
      "/bots/featured": { bots: [{ botId: "bot_a", status: 3, isPublished: true }, null] },
      "/bots/search": { bots: { botId: "bot_a" } },
      "/bots/commands": { commands: [{ command: "help" }] },
      "/bot_mgmt/callback_query": null,
    };
    const post = vi.fn(async (path: string) => replies[path]);
    const api = createBotApi(post);
    const empty = { username: "", displayName: "", about: "", description: "", avatarUrl: "" };
    expect(await api.featured()).toEqual([
      { botId: "bot_a", ...empty, isPublished: true, status: 3 },
      { botId: "", ...empty, isPublished: false, status: 1 },
    ]);
    expect(await api.search("ec")).toEqual([]);
    expect(await api.commands("bot_a")).toEqual([{ command: "help", description: "" }]);
    await api.callback({ botId: "bot_a", chatId: "1001", messageId: "s1", data: "d" });
    expect(post.mock.calls).toEqual([
      ["/bots/featured", { limit: 20 }],
      ["/bots/search", { keyword: "ec", limit: 20 }],
      ["/bots/commands", { botId: "bot_a" }],
      ["/bot_mgmt/callback_query", { botId: "bot_a", chatId: "1001", messageId: "s1", data: "d" }],
    ]);
  });
});

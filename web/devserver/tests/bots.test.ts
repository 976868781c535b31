import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { MsgData } from "../../core/src/connection/messages.ts";
import { createBotsModule } from "../src/bots/index.ts";
import { im } from "../src/im/index.ts";
import { emptyMsg } from "../src/im/messaging.ts";
import { createPlatformModule } from "../src/platform/index.ts";
import { md5Hex } from "../src/platform/signing.ts";
import { startDevServer, type RunningDevServer } from "../src/server.ts";
import { until } from "../../core/tests/helpers/until.ts";

interface Envelope {
  errCode: number;
  errMsg: string;
  data?: Record<string, unknown>;
}

describe("bot service", () => {
  let running: RunningDevServer;
  let token: string;
  let stored: MsgData[];

  const post = async (path: string, body: unknown, withToken = token): Promise<Envelope> =>
    (await (
      await fetch(`${running.url}${path}`, {
        method: "POST",
        headers: { "content-type": "application/json", token: withToken },
        body: JSON.stringify(body),
      })
    ).json()) as Envelope;

  const decoded = (msg: MsgData) =>
    JSON.parse(new TextDecoder().decode(msg.content)) as Record<string, string>;
  const fromBot = () => stored.filter((msg) => msg.sendID.startsWith("bot_"));

  function userSays(words: string, to = "bot_helper"): void {
    running.context.imMessages!.send({
      ...emptyMsg(),
      sendID: "1001",
      recvID: to,
      sessionType: 1,
      contentType: 101,
      content: new TextEncoder().encode(JSON.stringify({ content: words })),
    });
  }

  beforeEach(async () => {
    running = await startDevServer({
      modules: [createPlatformModule(), im, createBotsModule({ typingMs: 0, repeatMs: 0 })],
    });
    stored = [];
    running.context.imMessages!.onSent((msg) => stored.push(msg));
    const login = await post("/account/login", { account: "ada", password: md5Hex("ada-dev") }, "");
    token = String(login.data?.zelquinToken);
  });
  afterEach(async () => running.close());

  it("lists, searches and describes bots for a signed-in caller only", async () => {
    const ids = (reply: Envelope) => (reply.data?.bots as { botId: string }[]).map((bot) => bot.botId);
    expect(ids(await post("/bots/featured", { limit: 20 }))).toEqual(["bot_helper", "bot_weather"]);
    expect(ids(await post("/bots/search", { keyword: "FORECAST", limit: 20 }))).toEqual(["bot_weather"]);
    const commands = (await post("/bots/commands", { botId: "bot_helper" })).data?.commands as {
      command: string;
    }[];
    expect(commands.map((entry) => entry.command)).toEqual(["start", "help", "hello"]);
    for (const path of ["/bots/featured", "/bots/search", "/bots/commands", "/bot_mgmt/callback_query"])
      expect((await post(path, { keyword: "x", botId: "bot_helper" }, "zt-forged")).errCode).toBe(1501);
  });

  it('answers "/start" with typing and then buttons, and "/help" with its commands', async () => {
    userSays("/start");
    await until(() => expect(fromBot()).toHaveLength(2));
    const [typing, buttons] = fromBot();
    expect(JSON.parse(decoded(typing!).data!)).toEqual({ customType: "botChatAction", action: "typing" });
    expect(buttons!.recvID).toBe("1001");
    const ex = JSON.parse(buttons!.ex);
    expect(ex.zelquin_bot).toBe(true);
    const [[ping], [site, app]] = ex.reply_markup.inline_keyboard;
    expect(ping.callback_data).toBe("ping");
    expect(site.url).toMatch(/^https:/);
    const page = await fetch(app.web_app.url);
    expect([page.status, await page.text()]).toEqual([200, expect.stringContaining("Bot app")]);

    userSays("/help");
    await until(() => expect(fromBot()).toHaveLength(3));
    expect(decoded(fromBot()[2]!).content).toBe(
      "/start — Say hello and show the buttons\n/help — List the commands\n/hello — A greeting",
    );
  });

  it("answers a press twice with one query id and a reply, only in the caller's own chat", async () => {
    const press = (chatId: string) =>
      post("/bot_mgmt/callback_query", { botId: "bot_helper", chatId, messageId: "s1", data: "ping" });
    expect((await press("1002")).errCode).not.toBe(0);
    expect((await press("1001")).errCode).toBe(0);
    await until(() => expect(fromBot()).toHaveLength(3));
    const [first, second, reply] = fromBot().map(decoded);
    expect(first).toEqual(second);
    expect(JSON.parse(first!.data!)).toMatchObject({
      customType: "botCallbackAnswer",
      queryId: "q1",
      text: "Pong! (ping)",
    });
    expect(reply!.content).toBe("You pressed ping.");
    expect(fromBot().every((msg) => msg.recvID === "1001")).toBe(true);
  });
});

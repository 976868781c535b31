// The platform's bot service (featured bots, search, commands, button presses) and the bots themselves
// as IM users. Every bot follows one script: "/start" shows it typing and then a message with buttons,
// "/help" lists its commands, a button press is answered (and the answer repeated a moment later, as a
// retrying service would) and followed by a reply.
import { emptyMsg } from "../im/messaging.ts";
import type { MsgData } from "../../../core/src/connection/messages.ts";
import { failed, ok, signedInRoute, text } from "../platform/index.ts";
import type { DevContext, DevModule } from "../server.ts";

export interface DevBot {
  botId: string;
  username: string;
  displayName: string;
  about: string;
  description: string;
  avatarUrl: string;
  isPublished: boolean;
  commands: Array<{ command: string; description: string }>;
}

export const DEV_BOTS: DevBot[] = [
  {
    botId: "bot_helper",
    username: "helper_bot",
    displayName: "Helper",
    about: "Shows what bots can do",
    description: "Buttons, commands and answers",
    avatarUrl: "",
    isPublished: true,
    commands: [
      { command: "start", description: "Say hello and show the buttons" },
      { command: "help", description: "List the commands" },
      { command: "hello", description: "A greeting" },
    ],
  },
  {
    botId: "bot_weather",
    username: "weather_bot",
    displayName: "Weather",
    about: "",
    description: "Forecasts for your city",
    avatarUrl: "",
    isPublished: true,
    commands: [{ command: "forecast", description: "Tomorrow's weather" }],
  },
];

export interface BotOptions {
  bots?: DevBot[];
  // Between the typing signal and the answer to "/start".
  typingMs?: number;
  // Between a press's answer and its repeat (the reply follows the repeat).
  repeatMs?: number;
}

const BAD_REQUEST = 1001;
const NOT_FOUND = 1004;
const NO_PERMISSION = 1002;
const LIST_LIMIT = 50;
const SINGLE_CHAT = 1;
const TEXT = 101;
const CUSTOM = 110;

const limitOf = (value: unknown) =>
  Number.isInteger(value) && (value as number) > 0 ? Math.min(value as number, LIST_LIMIT) : 20;

const listed = ({ commands: _commands, ...record }: DevBot) => ({ ...record, status: 1 });

export function createBotsModule(options: BotOptions = {}): DevModule {
  const bots = options.bots ?? DEV_BOTS;
  const typingMs = options.typingMs ?? 1500;
  const repeatMs = options.repeatMs ?? 1000;
  const botOf = (id: string) => bots.find((bot) => bot.botId === id);
  return (context: DevContext) => {
    const messages = context.imMessages;
    for (const bot of bots) messages?.addUser(bot.botId, bot.displayName, bot.avatarUrl);
    let queries = 0;

    function sendAs(bot: DevBot, to: string, contentType: number, content: unknown, ex = ""): void {
      messages?.send({
        ...emptyMsg(),
        sendID: bot.botId,
        recvID: to,
        sessionType: SINGLE_CHAT,
        msgFrom: 100,
        contentType,
        content: new TextEncoder().encode(JSON.stringify(content)),
        ex,
      });
    }
    const say = (bot: DevBot, to: string, words: string, ex = "") =>
      sendAs(bot, to, TEXT, { content: words }, ex);
    const signal = (bot: DevBot, to: string, data: Record<string, unknown>) =>
      sendAs(bot, to, CUSTOM, { data: JSON.stringify(data), description: "", extension: "" });

    const keyboard = () =>
      JSON.stringify({
        zelquin_bot: true,
        reply_markup: {
          inline_keyboard: [
            [{ text: "Ping", callback_data: "ping" }],
            [
              { text: "Website", url: "https://example.org/zelquin-bot" },
              { text: "Open app", web_app: { url: `${context.baseUrl()}/bots/app` } },
            ],
          ],
        },
      });

    function answerText(bot: DevBot, to: string, words: string): void {
      const command = words.trim().split(/\s+/)[0]?.toLowerCase() ?? "";
      if (command === "/start") {
        signal(bot, to, { customType: "botChatAction", action: "typing" });
        setTimeout(() => say(bot, to, `Hello! I am ${bot.displayName}. Try a button:`, keyboard()), typingMs);
      } else if (command === "/help") {
        say(bot, to, bot.commands.map((entry) => `/${entry.command} — ${entry.description}`).join("\n"));
      } else {
        say(bot, to, "Send /help to see what I can do.");
      }
    }

    // A user's text to a bot gets the script's answer, after the send itself has been answered.
    messages?.onSent((msg: MsgData) => {
      const bot = msg.sessionType === SINGLE_CHAT ? botOf(msg.recvID) : undefined;
      if (!bot || msg.sendID === bot.botId || msg.contentType !== TEXT) return;
      let words = "";
      try {
        words = text((JSON.parse(new TextDecoder().decode(msg.content)) as { content?: unknown }).content);
      } catch {
        return;
      }
      setTimeout(() => answerText(bot, msg.sendID, words), 0);
    });

    const matches = (bot: DevBot, keyword: string) =>
      [bot.displayName, bot.username, bot.about, bot.description].some((field) =>
        field.toLowerCase().includes(keyword),
      );

    signedInRoute(context, "/bots/featured", (body) =>
      ok({
        bots: bots
          .filter((bot) => bot.isPublished)
          .slice(0, limitOf(body.limit))
          .map(listed),
      }),
    );
    signedInRoute(context, "/bots/search", (body) => {
      const keyword = text(body.keyword).trim().toLowerCase();
      if (keyword === "") return failed(BAD_REQUEST, "keyword required");
      const found = bots.filter((bot) => bot.isPublished && matches(bot, keyword));
      return ok({ bots: found.slice(0, limitOf(body.limit)).map(listed) });
    });
    signedInRoute(context, "/bots/commands", (body) => {
      const bot = botOf(text(body.botId));
      return bot ? ok({ commands: bot.commands }) : failed(NOT_FOUND, "no such bot");
    });
    // A press is the signed-in user's own: the chat must be the user's one-to-one chat with the bot.
    signedInRoute(context, "/bot_mgmt/callback_query", (body, session) => {
      const bot = botOf(text(body.botId));
      if (!bot) return failed(NOT_FOUND, "no such bot");
      if (text(body.chatId) !== session.userID) return failed(NO_PERMISSION, "not your chat");
      const data = text(body.data);
      const queryId = `q${++queries}`;
      const answer = { customType: "botCallbackAnswer", queryId, text: `Pong! (${data})`, showAlert: false };
      setTimeout(() => signal(bot, session.userID, answer), 0);
      setTimeout(() => {
        signal(bot, session.userID, answer);
        say(bot, session.userID, `You pressed ${data}.`);
      }, repeatMs);
      return ok({});
    });

    // The web app a button opens: a plain page of the devserver.
    context.router.on("GET", "/bots/app", () => ({
      headers: { "content-type": "text/html; charset=utf-8" },
      body: "<!doctype html><meta charset=utf-8><title>Bot app</title><h1>Bot app</h1>",
    }));
  };
}

export const botsModule: DevModule = createBotsModule();

import { asRecord, asText, isBotUser, readJsonObject, type Message } from "../chat/records";

export interface KeyboardButton {
  text: string;
  callbackData: string;
  url: string;
  webAppUrl: string;
}

/** The inline keyboard object of a bot message's `ex`, or null when it carries none. */
function replyMarkup(message: Message): Record<string, unknown> | null {
  const ex = readJsonObject(message.ex);
  if (ex?.zelquin_bot !== true) return null;
  return asRecord(ex.reply_markup);
}

export const hasBotKeyboard = (message: Message) => replyMarkup(message) !== null;

/** The keyboard's rows; null without one. A row that is not a list is an empty row. */
export function readKeyboard(message: Message): KeyboardButton[][] | null {
  const rows = replyMarkup(message)?.inline_keyboard;
  if (!Array.isArray(rows)) return null;
  return rows.map((row) =>
    Array.isArray(row)
      ? row.map((value) => {
          const button = asRecord(value) ?? {};
          return {
            text: asText(button.text),
            callbackData: asText(button.callback_data),
            url: asText(button.url),
            webAppUrl: asText(asRecord(button.web_app)?.url),
          };
        })
      : [],
  );
}

/**
 * The keyboard drawn under a message. Only a bot's own messages get one: anyone can put the same `ex` on
 * a message, and buttons that look like a bot's would lend a person's links the bot's trust.
 */
export function keyboardOf(message: Message): KeyboardButton[][] | null {
  if (!isBotUser(message.sendID)) return null;
  const rows = readKeyboard(message);
  return rows && rows.length > 0 ? rows : null;
}

/** A button's address (its url, else its web app's); "" when it has none. */
export const addressOf = (button: KeyboardButton) => button.url || button.webAppUrl;

/** Only web addresses leave for the system's browser, exactly as the bot gave them. */
export function openableAddress(address: string): boolean {
  try {
    const { protocol } = new URL(address);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

export type ButtonAction =
  { kind: "open"; url: string } | { kind: "callback"; data: string } | { kind: "none" };

/** What a press does: open the address, send the callback, or nothing (an address that is refused too). */
export function actionOf(button: KeyboardButton): ButtonAction {
  const address = addressOf(button);
  if (address !== "") return openableAddress(address) ? { kind: "open", url: address } : { kind: "none" };
  if (button.callbackData !== "") return { kind: "callback", data: button.callbackData };
  return { kind: "none" };
}

export interface PressDeps {
  openUrl(url: string): Promise<unknown>;
  callback(call: { botId: string; chatId: string; messageId: string; data: string }): Promise<void>;
  /** The bot could not be reached. */
  failed(): void;
}

export interface KeyboardTarget {
  botId: string;
  chatId: string;
  message: Message;
}

export async function pressButton(
  button: KeyboardButton,
  target: KeyboardTarget,
  deps: PressDeps,
): Promise<void> {
  const action = actionOf(button);
  if (action.kind === "open") {
    await deps.openUrl(action.url).catch(() => undefined);
  } else if (action.kind === "callback") {
    await deps
      .callback({
        botId: target.botId,
        chatId: target.chatId,
        messageId: asText(target.message.serverMsgID),
        data: action.data,
      })
      .catch(() => deps.failed());
  }
}

import type { Timers } from "../time/timers";
import { asText, customData, isBotUser, type Message } from "./records";

export const BOT_TYPING_MS = 6000;
export const REMEMBERED_CALLBACKS = 64;

export function isBotSignal(message: Message): boolean {
  const type = customData(message)?.customType;
  return type === "botChatAction" || type === "botCallbackAnswer";
}

export interface BotSignalDeps {
  timers: Timers;
  setTyping(conversationID: string, typing: boolean): void;
  showToast(text: string, alert: boolean): void;
}

// Typing indicators and callback answers that bots send as custom messages.
export function createBotSignals(deps: BotSignalDeps) {
  const typingTimers = new Map<string, unknown>();
  const answered: string[] = [];

  function clearTyping(conversationID: string): void {
    const timer = typingTimers.get(conversationID);
    if (timer === undefined) return;
    deps.timers.clearTimeout(timer);
    typingTimers.delete(conversationID);
    deps.setTyping(conversationID, false);
  }

  /** True when the message was a bot signal (consumed, never shown). */
  function handle(message: Message, conversationID: string): boolean {
    const data = customData(message);
    const type = data?.customType;
    if (!data || (type !== "botChatAction" && type !== "botCallbackAnswer")) return false;
    // Anyone can send these custom types; only bots may raise an indicator or an alert with them.
    if (!isBotUser(message.sendID)) return true;
    if (type === "botChatAction") {
      if (data.action !== "typing") return true;
      const held = typingTimers.get(conversationID);
      if (held !== undefined) deps.timers.clearTimeout(held);
      deps.setTyping(conversationID, true);
      typingTimers.set(
        conversationID,
        deps.timers.setTimeout(() => {
          typingTimers.delete(conversationID);
          deps.setTyping(conversationID, false);
        }, BOT_TYPING_MS),
      );
      return true;
    }
    const queryId = asText(data.queryId);
    if (queryId !== "" && answered.includes(queryId)) return true;
    if (queryId !== "") {
      answered.push(queryId);
      if (answered.length > REMEMBERED_CALLBACKS) answered.shift();
    }
    const text = asText(data.text);
    if (text !== "") deps.showToast(text, data.showAlert === true);
    return true;
  }

  function reset(): void {
    for (const timer of typingTimers.values()) deps.timers.clearTimeout(timer);
    typingTimers.clear();
    answered.length = 0;
  }

  return { handle, clearTyping, reset };
}

import { isSameDay } from "./formats";
import { asNumber, asRecord, readJsonObject, type Message } from "./records";
import { isSafetyChangeEntry, isSystemMessage } from "./summary";

export type ThreadItem =
  | { kind: "day"; key: string; time: number }
  | { kind: "system"; key: string; message: Message; safety: boolean }
  | {
      kind: "message";
      key: string;
      message: Message;
      self: boolean;
      showSender: boolean;
      showAvatar: boolean;
      keyboard: boolean;
    };

/** A bot message that carries an inline keyboard under it. */
export function hasBotKeyboard(message: Message): boolean {
  const ex = readJsonObject(message.ex);
  return ex?.zelquin_bot === true && asRecord(ex.reply_markup) !== null;
}

// Day dividers, system lines and grouping: a row joins the one before it when the same sender wrote
// both on the same day and no system line stands between them.
export function layoutThread(messages: readonly Message[], selfID: string, isGroup: boolean): ThreadItem[] {
  const items: ThreadItem[] = [];
  let previous: Message | null = null;
  for (const message of messages) {
    const time = asNumber(message.sendTime);
    const newDay = !previous || !isSameDay(asNumber(previous.sendTime), time);
    if (newDay) items.push({ kind: "day", key: `day-${message.clientMsgID}`, time });
    if (isSystemMessage(message, selfID)) {
      items.push({
        kind: "system",
        key: message.clientMsgID,
        message,
        safety: isSafetyChangeEntry(message, selfID),
      });
    } else {
      const grouped =
        !newDay &&
        previous !== null &&
        previous.sendID === message.sendID &&
        !isSystemMessage(previous, selfID);
      const self = message.sendID === selfID;
      items.push({
        kind: "message",
        key: message.clientMsgID,
        message,
        self,
        showSender: !self && isGroup && !grouped,
        showAvatar: !grouped,
        keyboard: hasBotKeyboard(message),
      });
    }
    previous = message;
  }
  return items;
}

import { hasBotKeyboard } from "../bots/keyboard";
import { dayOf } from "./formats";
import { asNumber, type Message } from "./records";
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

// What the layout reads of one message. Messages keep their identity while unchanged, so each is read once
// per user rather than on every layout (loading older pages lays out every loaded message again).
interface Facts {
  selfID: string;
  day: number;
  system: boolean;
  safety: boolean;
  keyboard: boolean;
}
const factsOf = new WeakMap<Message, Facts>();

function facts(message: Message, selfID: string): Facts {
  const known = factsOf.get(message);
  if (known && known.selfID === selfID) return known;
  const read: Facts = {
    selfID,
    day: dayOf(asNumber(message.sendTime)),
    system: isSystemMessage(message, selfID),
    safety: isSafetyChangeEntry(message, selfID),
    keyboard: hasBotKeyboard(message),
  };
  factsOf.set(message, read);
  return read;
}

// Day dividers, system lines and grouping: a row joins the one before it when the same sender wrote
// both on the same day and no system line stands between them.
export function layoutThread(messages: readonly Message[], selfID: string, isGroup: boolean): ThreadItem[] {
  const items: ThreadItem[] = [];
  let previous: { message: Message; facts: Facts } | null = null;
  for (const message of messages) {
    const read = facts(message, selfID);
    const newDay = !previous || previous.facts.day !== read.day;
    if (newDay)
      items.push({ kind: "day", key: `day-${message.clientMsgID}`, time: asNumber(message.sendTime) });
    if (read.system) {
      items.push({ kind: "system", key: message.clientMsgID, message, safety: read.safety });
    } else {
      const grouped =
        !newDay && previous !== null && previous.message.sendID === message.sendID && !previous.facts.system;
      const self = message.sendID === selfID;
      items.push({
        kind: "message",
        key: message.clientMsgID,
        message,
        self,
        showSender: !self && isGroup && !grouped,
        showAvatar: !grouped,
        keyboard: read.keyboard,
      });
    }
    previous = { message, facts: read };
  }
  return items;
}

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
// both on the same day and no system line stands between them. Lays out messages[from, to), the message
// before `from` standing before them.
function layoutRange(
  messages: readonly Message[],
  from: number,
  to: number,
  selfID: string,
  isGroup: boolean,
  items: ThreadItem[] = [],
): ThreadItem[] {
  let previous: { message: Message; facts: Facts } | null =
    from > 0 ? { message: messages[from - 1]!, facts: facts(messages[from - 1]!, selfID) } : null;
  for (let i = from; i < to; i++) {
    const message = messages[i]!;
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

export function layoutThread(messages: readonly Message[], selfID: string, isGroup: boolean): ThreadItem[] {
  return layoutRange(messages, 0, messages.length, selfID, isGroup);
}

/** A thread's items and what they were laid out from. */
export interface ThreadLayout {
  messages: readonly Message[];
  selfID: string;
  isGroup: boolean;
  items: readonly ThreadItem[];
}

/** Whether `inner` stands in `outer` from `at` on, message by message. */
function standsAt(outer: readonly Message[], inner: readonly Message[], at: number): boolean {
  if (at < 0 || at + inner.length > outer.length) return false;
  for (let i = 0; i < inner.length; i++) if (outer[at + i] !== inner[i]) return false;
  return true;
}

// The layout of `messages`, reusing the last one's items where only messages were put before (an older
// page) or after (new ones) it: a message's items depend on it and the one before it alone, so only the
// added messages and the first kept one after them (a day divider or avatar at the seam) are laid out.
export function relayoutThread(
  last: ThreadLayout | null,
  messages: readonly Message[],
  selfID: string,
  isGroup: boolean,
): ThreadLayout {
  if (last && last.messages === messages && last.selfID === selfID && last.isGroup === isGroup) return last;
  const layout = (items: ThreadItem[]) => ({ messages, selfID, isGroup, items });
  const kept = last?.messages ?? [];
  if (!last || kept.length === 0 || last.selfID !== selfID || last.isGroup !== isGroup)
    return layout(layoutThread(messages, selfID, isGroup));
  const added = messages.length - kept.length;
  if (standsAt(messages, kept, added)) {
    // The first kept message's items: its day divider (the first always has one) and its row.
    const firstKept = last.items[0]?.kind === "day" ? 2 : 1;
    const items = layoutRange(messages, 0, added + 1, selfID, isGroup);
    for (let i = firstKept; i < last.items.length; i++) items.push(last.items[i]!);
    return layout(items);
  }
  if (standsAt(messages, kept, 0))
    return layout(layoutRange(messages, kept.length, messages.length, selfID, isGroup, [...last.items]));
  return layout(layoutThread(messages, selfID, isGroup));
}

// The IM core's message and conversation records as the chat screen reads them. Every field may be
// missing: records come from the server and from peers, so readers check each one.
export interface Message {
  clientMsgID: string;
  serverMsgID?: string;
  sendID?: string;
  recvID?: string;
  groupID?: string;
  sessionType?: number;
  contentType?: number;
  status?: number;
  isRead?: boolean;
  seq?: number;
  sendTime?: number;
  senderNickname?: string;
  senderFaceUrl?: string;
  textElem?: { content?: string };
  customElem?: { data?: string; description?: string; extension?: string };
  ex?: string;
  localEx?: string;
  [field: string]: unknown;
}

export interface Conversation {
  conversationID: string;
  conversationType?: number;
  userID?: string;
  groupID?: string;
  showName?: string;
  faceURL?: string;
  isPinned?: boolean;
  unreadCount?: number;
  latestMsg?: string;
  latestMsgSendTime?: number;
  [field: string]: unknown;
}

export const MessageStatus = { sending: 1, sent: 2, failed: 3, deleted: 4 } as const;

export const ContentType = {
  text: 101,
  picture: 102,
  voice: 103,
  video: 104,
  file: 105,
  mention: 106,
  chatHistory: 107,
  card: 108,
  location: 109,
  custom: 110,
  typing: 113,
  quote: 114,
  sticker: 115,
  firstSystem: 1000,
  revoke: 2101,
} as const;

export const SessionType = { single: 1, group: 2, superGroup: 3, notification: 4 } as const;

/** The wallet bot: its conversation is never listed and what it sends is ignored. */
export const WALLET_BOT = "isWalletBot";

export const isBotUser = (userID: string | undefined) => (userID ?? "").startsWith("bot_");

/** A JSON object read from text; anything unreadable or not an object is null (never throws). */
export function readJsonObject(text: unknown): Record<string, unknown> | null {
  if (typeof text !== "string" || text === "") return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

/** Whether the message came clear into a conversation held as end-to-end encrypted (the core marks it). */
export const arrivedClear = (message: Pick<Message, "localEx">): boolean =>
  readJsonObject(message.localEx)?.zqClear !== undefined;

export const asRecord = (value: unknown): Record<string, unknown> | null =>
  value !== null && typeof value === "object" && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;

export const asText = (value: unknown): string => (typeof value === "string" ? value : "");

export const asNumber = (value: unknown): number =>
  typeof value === "number" && Number.isFinite(value) ? value : 0;

/** A JSON number as it is; a text by its numeric value; anything else, or a text that is no number, 0. */
export function readNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value !== "string") return 0;
  const parsed = Number(value);
  return Number.isFinite(parsed) ? parsed : 0;
}

export const contentTypeOf = (message: Message) => asNumber(message.contentType);

/** The custom data of a custom message as a JSON object, or null. */
export function customData(message: Message): Record<string, unknown> | null {
  if (contentTypeOf(message) !== ContentType.custom) return null;
  return readJsonObject(message.customElem?.data);
}

export function singleConversationId(first: string, second: string): string {
  return `si_${[first, second].sort().join("_")}`;
}

// Plain text order (UTF-16 code units), as the IM core sorts user IDs into single-chat IDs.
function sortedPair(message: Message): string {
  return [asText(message.sendID), asText(message.recvID)].sort().join("_");
}

export function conversationIdOf(message: Message): string {
  if (message.sessionType === SessionType.notification) return `sn_${sortedPair(message)}`;
  if (asText(message.groupID) !== "" && message.sessionType !== SessionType.single)
    return `sg_${message.groupID}`;
  return `si_${sortedPair(message)}`;
}

/** The signed-in user's ID from the self record ("" before sign-in). */
export const selfIDOf = (self: { store: { get(): { selfInfo: { userID?: unknown } } } }) =>
  asText(self.store.get().selfInfo.userID);

// Session types and the conversation id a message belongs to.

export const SessionType = { Single: 1, Group: 2, SuperGroup: 3, Notification: 4 } as const;

const encoder = new TextEncoder();

/** Orders two texts by their UTF-8 bytes (UTF-16 code-unit order differs above U+FFFF). */
export function compareBytes(left: string, right: string): number {
  const a = encoder.encode(left);
  const b = encoder.encode(right);
  const length = Math.min(a.length, b.length);
  for (let index = 0; index < length; index++) {
    if (a[index] !== b[index]) return a[index]! - b[index]!;
  }
  return a.length - b.length;
}

export interface ConversationParties {
  sessionType: number;
  sendID?: string;
  recvID?: string;
  groupID?: string;
}

/** Conversation id of a message by its session type; the empty id for any other type. */
export function conversationIDOf(message: ConversationParties): string {
  const sendID = message.sendID ?? "";
  const recvID = message.recvID ?? "";
  const groupID = message.groupID ?? "";
  switch (message.sessionType) {
    case SessionType.Single: {
      const [first, second] = compareBytes(sendID, recvID) <= 0 ? [sendID, recvID] : [recvID, sendID];
      return `si_${first}_${second}`;
    }
    case SessionType.Group:
      return `g_${groupID}`;
    case SessionType.SuperGroup:
      return `sg_${groupID}`;
    case SessionType.Notification:
      return `sn_${sendID}_${recvID}`;
    default:
      return "";
  }
}

/** The peer of a single chat "si_" + two user ids; empty for any other id or one that does not hold `ownID`. */
export function directPeer(conversationID: string, ownID: string): string {
  if (!conversationID.startsWith("si_")) return "";
  const rest = conversationID.slice(3);
  // The prefix test comes first: for own id "a", "a_a" is a chat with oneself.
  if (rest.startsWith(ownID + "_")) return rest.slice(ownID.length + 1);
  if (rest.endsWith("_" + ownID)) return rest.slice(0, rest.length - ownID.length - 1);
  return "";
}

/** Longest conversation id the conversation table holds (`conversation_id` char(128)). */
export const MAX_CONVERSATION_ID_LENGTH = 128;

// The id forms: single chats and notification sessions name two users, groups one group id; the
// server's notification streams begin "n_". User and group ids are plain tokens, so an id with
// quotes, blanks, control characters or path and SQL punctuation is not a conversation id.
const CONVERSATION_ID_FORM =
  /^(?:(?:si|sn)_[A-Za-z0-9.@:-][A-Za-z0-9_.@:-]*_[A-Za-z0-9_.@:-]+|(?:g|sg|n)_[A-Za-z0-9_.@:-]+)$/;

/** The server's notification streams (contact and group notices), apart from message conversations. */
export const isNotificationConversation = (conversationID: string) => conversationID.startsWith("n_");

export function isConversationID(id: string): boolean {
  return id.length <= MAX_CONVERSATION_ID_LENGTH && CONVERSATION_ID_FORM.test(id);
}

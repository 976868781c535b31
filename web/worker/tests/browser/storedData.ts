// What the stored-database fixture holds: messages in two conversations and their conversation rows,
// made the same way when the fixture is written and when it is checked.

export const STORED_USER = "stored";
export const STORED_CONVERSATIONS = ["si_alice_stored", "sg_team"] as const;
export const STORED_MESSAGES_EACH = 150;

export interface StoredMessage {
  clientMsgID: string;
  seq: number;
  sendTime: number;
  content: string;
  status: number;
}

export function storedMessages(conversationID: string): StoredMessage[] {
  const base = 1_700_000_000_000;
  return Array.from({ length: STORED_MESSAGES_EACH }, (_, index) => ({
    clientMsgID: `${conversationID}-${index}`,
    serverMsgID: `s-${conversationID}-${index}`,
    sendID: index % 2 === 0 ? "alice" : STORED_USER,
    recvID: STORED_USER,
    sessionType: conversationID.startsWith("si_") ? 1 : 3,
    msgFrom: 100,
    contentType: 101,
    content: JSON.stringify({ content: `${conversationID} message ${index} ✓ ${"x".repeat(index % 40)}` }),
    isRead: index < 100,
    // Every tenth row is stored deleted: kept, never listed.
    status: index % 10 === 9 ? 4 : 2,
    seq: index + 1,
    sendTime: base + index * 1000,
    createTime: base + index * 1000,
  }));
}

export function storedConversations(): Record<string, unknown>[] {
  return STORED_CONVERSATIONS.map((conversationID, index) => ({
    conversationID,
    conversationType: conversationID.startsWith("si_") ? 1 : 3,
    userID: conversationID.startsWith("si_") ? "alice" : "",
    groupID: conversationID.startsWith("sg_") ? "team" : "",
    showName: `conversation ${index}`,
    unreadCount: 50,
    latestMsgSendTime: 1_700_000_000_000 + (STORED_MESSAGES_EACH - 1) * 1000,
    maxSeq: STORED_MESSAGES_EACH,
  }));
}

// Between the three shapes of a message: the wire `MsgData` of the long connection, the local row of
// the message table, and the `MsgStruct` record the page sees.
import type { MsgData } from "../connection/messages.ts";
import {
  ContentType,
  contentToElement,
  conversationIDOf,
  MessageStatus,
  messageToJson,
  SessionType,
  type MsgStruct,
} from "../records/index.ts";

export type LocalMessage = {
  clientMsgID: string;
  serverMsgID: string;
  sendID: string;
  recvID: string;
  senderPlatformID: number;
  senderNickName: string;
  senderFaceURL: string;
  sessionType: number;
  msgFrom: number;
  contentType: number;
  content: string;
  isRead: boolean;
  status: number;
  seq: number;
  sendTime: number;
  createTime: number;
  attachedInfo: string;
  ex: string;
  localEx: string;
};

/** The local extra of a message that came clear into a conversation held as encrypted. */
export const CLEAR_IN_ENCRYPTED_LOCAL_EX = JSON.stringify({ zqClear: 1 });

const decoder = new TextDecoder();
const encoder = new TextEncoder();

export function localFromWire(msg: MsgData): LocalMessage {
  return {
    clientMsgID: msg.clientMsgID,
    serverMsgID: msg.serverMsgID,
    sendID: msg.sendID,
    // Group messages keep the group id in `recv_id`, so one column names the other party.
    recvID: msg.sessionType === SessionType.Single ? msg.recvID : msg.groupID,
    senderPlatformID: msg.senderPlatformID,
    senderNickName: msg.senderNickname,
    senderFaceURL: msg.senderFaceURL,
    sessionType: msg.sessionType,
    msgFrom: msg.msgFrom,
    contentType: msg.contentType,
    content: decoder.decode(msg.content),
    // Unread until a read mark: on others' messages this user's, on one's own the peer's (a receipt).
    isRead: false,
    status: msg.status === MessageStatus.Deleted ? MessageStatus.Deleted : MessageStatus.Sent,
    seq: msg.seq,
    sendTime: msg.sendTime,
    createTime: msg.createTime,
    attachedInfo: msg.attachedInfo,
    ex: msg.ex,
    localEx: "",
  };
}

/** The stored form of a page message whose `content` already holds its element's JSON. */
export function localFromStruct(msg: MsgStruct): LocalMessage {
  return {
    clientMsgID: msg.clientMsgID ?? "",
    serverMsgID: msg.serverMsgID ?? "",
    sendID: msg.sendID ?? "",
    recvID: msg.recvID ?? "",
    senderPlatformID: msg.senderPlatformID,
    senderNickName: msg.senderNickname ?? "",
    senderFaceURL: msg.senderFaceUrl ?? "",
    sessionType: msg.sessionType,
    msgFrom: msg.msgFrom,
    contentType: msg.contentType,
    content: msg.content ?? "",
    isRead: msg.isRead,
    status: msg.status,
    seq: msg.seq,
    sendTime: msg.sendTime,
    createTime: msg.createTime,
    attachedInfo: msg.attachedInfo ?? "",
    ex: msg.ex ?? "",
    localEx: msg.localEx ?? "",
  };
}

const str = (value: unknown) => (typeof value === "string" ? value : "");
const num = (value: unknown) => (typeof value === "number" ? value : Number(value ?? 0) || 0);

/** Reads a stored row (as the worker answers it). */
export function localFromRow(row: Record<string, unknown>): LocalMessage {
  return {
    clientMsgID: str(row.clientMsgID),
    serverMsgID: str(row.serverMsgID),
    sendID: str(row.sendID),
    recvID: str(row.recvID),
    senderPlatformID: num(row.senderPlatformID),
    senderNickName: str(row.senderNickName),
    senderFaceURL: str(row.senderFaceURL),
    sessionType: num(row.sessionType),
    msgFrom: num(row.msgFrom),
    contentType: num(row.contentType),
    content: str(row.content),
    isRead: row.isRead === true || row.isRead === 1,
    status: num(row.status),
    seq: num(row.seq),
    sendTime: num(row.sendTime),
    createTime: num(row.createTime),
    attachedInfo: str(row.attachedInfo),
    ex: str(row.ex),
    localEx: str(row.localEx),
  };
}

/** The page's message record: the content parsed into its element (kept as text when it does not parse). */
export function structFromLocal(local: LocalMessage): MsgStruct {
  const msg = structFromLocalRaw(local);
  const parsed = contentToElement(msg);
  return parsed.ok ? parsed.value : msg;
}

function structFromLocalRaw(local: LocalMessage): MsgStruct {
  return {
    clientMsgID: local.clientMsgID,
    serverMsgID: local.serverMsgID,
    createTime: local.createTime,
    sendTime: local.sendTime,
    sessionType: local.sessionType,
    sendID: local.sendID,
    recvID: local.sessionType === SessionType.Single ? local.recvID : "",
    msgFrom: local.msgFrom,
    contentType: local.contentType,
    senderPlatformID: local.senderPlatformID,
    senderNickname: local.senderNickName,
    senderFaceUrl: local.senderFaceURL,
    groupID: local.sessionType === SessionType.Single ? "" : local.recvID,
    content: local.content,
    seq: local.seq,
    isRead: local.isRead,
    status: local.status,
    attachedInfo: local.attachedInfo,
    ex: local.ex,
    localEx: local.localEx,
  };
}

/** The content a received message shows when its content cannot be read for its type. */
export const UNREADABLE_CONTENT = JSON.stringify({ content: "🔒 Encrypted message" });

/**
 * A received row as it can be shown: content that does not parse for its type becomes a text
 * placeholder instead of the message being dropped; none when even that does not parse.
 */
export function readableRow(local: LocalMessage): LocalMessage | undefined {
  const parses = (row: LocalMessage) => contentToElement(structFromLocalRaw(row)).ok;
  if (local.status === MessageStatus.Deleted || parses(local)) return local;
  const placeholder = { ...local, contentType: ContentType.Text, content: UNREADABLE_CONTENT };
  return parses(placeholder) ? placeholder : undefined;
}

export const structJson = (local: LocalMessage) => messageToJson(structFromLocal(local));

export function wireFromLocal(local: LocalMessage): Partial<MsgData> {
  const single = local.sessionType === SessionType.Single;
  return {
    sendID: local.sendID,
    recvID: single ? local.recvID : "",
    groupID: single ? "" : local.recvID,
    clientMsgID: local.clientMsgID,
    senderPlatformID: local.senderPlatformID,
    senderNickname: local.senderNickName,
    senderFaceURL: local.senderFaceURL,
    sessionType: local.sessionType,
    msgFrom: local.msgFrom,
    contentType: local.contentType,
    content: encoder.encode(local.content),
    createTime: local.createTime,
    attachedInfo: local.attachedInfo,
    ex: local.ex,
  };
}

export function conversationIDOfLocal(local: LocalMessage): string {
  const single = local.sessionType === SessionType.Single;
  return conversationIDOf({
    sessionType: local.sessionType,
    sendID: local.sendID,
    recvID: single ? local.recvID : "",
    groupID: single ? "" : local.recvID,
  });
}

// The conversation record `LocalConversation`, keys in wire order (every key always written).
import { bool, decodeJson, encodeJson, int, text, type Result, type Schema } from "./codec.js";

export interface LocalConversation {
  conversationID: string;
  conversationType: number;
  userID: string;
  groupID: string;
  showName: string;
  faceURL: string;
  recvMsgOpt: number;
  unreadCount: number;
  groupAtType: number;
  latestMsg: string;
  latestMsgSendTime: number;
  draftText: string;
  draftTextTime: number;
  isPinned: boolean;
  isPrivateChat: boolean;
  burnDuration: number;
  isNotInGroup: boolean;
  updateUnreadCountTime: number;
  attachedInfo: string;
  ex: string;
  maxSeq: number;
  minSeq: number;
  msgDestructTime: number;
  isMsgDestruct: boolean;
}

/** `recvMsgOpt` values. */
export const RecvMsgOpt = { ReceiveAndNotify: 0, DoNotReceive: 1, ReceiveWithoutNotifying: 2 } as const;

/**
 * A conversation as the core first stores it: every key, with the defaults where nothing is known yet
 * (a row left without its receive option would drop out of the total unread count).
 */
export function newLocalConversation(
  fields: Pick<LocalConversation, "conversationID" | "conversationType"> & Partial<LocalConversation>,
): LocalConversation {
  return {
    userID: "",
    groupID: "",
    showName: "",
    faceURL: "",
    recvMsgOpt: RecvMsgOpt.ReceiveAndNotify,
    unreadCount: 0,
    groupAtType: 0,
    latestMsg: "",
    latestMsgSendTime: 0,
    draftText: "",
    draftTextTime: 0,
    isPinned: false,
    isPrivateChat: false,
    burnDuration: 0,
    isNotInGroup: false,
    updateUnreadCountTime: 0,
    attachedInfo: "",
    ex: "",
    maxSeq: 0,
    minSeq: 0,
    msgDestructTime: 604800,
    isMsgDestruct: false,
    ...fields,
  };
}

export const LOCAL_CONVERSATION_SCHEMA: Schema = [
  text("conversationID", false),
  int("conversationType"),
  text("userID", false),
  text("groupID", false),
  text("showName", false),
  text("faceURL", false),
  int("recvMsgOpt"),
  int("unreadCount"),
  int("groupAtType"),
  text("latestMsg", false),
  int("latestMsgSendTime"),
  text("draftText", false),
  int("draftTextTime"),
  bool("isPinned"),
  bool("isPrivateChat"),
  int("burnDuration"),
  bool("isNotInGroup"),
  int("updateUnreadCountTime"),
  text("attachedInfo", false),
  text("ex", false),
  int("maxSeq"),
  int("minSeq"),
  int("msgDestructTime"),
  bool("isMsgDestruct"),
];

export function conversationToJson(conversation: Partial<LocalConversation>): string {
  return encodeJson(LOCAL_CONVERSATION_SCHEMA, conversation);
}

export function conversationFromJson(textValue: string): Result<LocalConversation> {
  const decoded = decodeJson(LOCAL_CONVERSATION_SCHEMA, textValue, "conversation");
  if (!decoded.ok) return decoded;
  // Texts the JSON left out read as empty.
  for (const field of LOCAL_CONVERSATION_SCHEMA) {
    if (field.kind === "text") decoded.value[field.key] ??= "";
  }
  return { ok: true, value: decoded.value as unknown as LocalConversation };
}

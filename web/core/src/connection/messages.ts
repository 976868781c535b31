// The Protocol Buffers payloads carried in the long connection's `Data` bytes. The message records
// of the local database are a separate layer; these are only the wire shapes.
import { field, map, message, repeated, type Infer } from "./protobuf.ts";

export const OfflinePushInfo = message({
  title: field(1, "string"),
  desc: field(2, "string"),
  ex: field(3, "string"),
  iOSPushSound: field(4, "string"),
  iOSBadgeCount: field(5, "bool"),
  signalInfo: field(6, "string"),
});

export const MsgData = message({
  sendID: field(1, "string"),
  recvID: field(2, "string"),
  groupID: field(3, "string"),
  clientMsgID: field(4, "string"),
  serverMsgID: field(5, "string"),
  senderPlatformID: field(6, "int32"),
  senderNickname: field(7, "string"),
  senderFaceURL: field(8, "string"),
  sessionType: field(9, "int32"),
  msgFrom: field(10, "int32"),
  contentType: field(11, "int32"),
  content: field(12, "bytes"),
  seq: field(14, "int64"),
  sendTime: field(15, "int64"),
  createTime: field(16, "int64"),
  status: field(17, "int32"),
  isRead: field(18, "bool"),
  options: map(19, "bool"),
  offlinePushInfo: field(20, OfflinePushInfo),
  atUserIDList: repeated(21, "string"),
  attachedInfo: field(22, "string"),
  ex: field(23, "string"),
});
export type MsgData = Infer<typeof MsgData>;

export const GetMaxSeqReq = message({ userID: field(1, "string") });
export const GetMaxSeqResp = message({ maxSeqs: map(1, "int64"), minSeqs: map(2, "int64") });

export const SeqRange = message({
  conversationID: field(1, "string"),
  begin: field(2, "int64"),
  end: field(3, "int64"),
  num: field(4, "int64"),
});
export const PullOrderAsc = 0;
export const PullOrderDesc = 1;
export const PullMessageBySeqsReq = message({
  userID: field(1, "string"),
  seqRanges: repeated(2, SeqRange),
  order: field(3, "int32"),
});
export const PullMsgs = message({
  Msgs: repeated(1, MsgData),
  isEnd: field(2, "bool"),
  endSeq: field(3, "int64"),
});
export type PullMsgs = Infer<typeof PullMsgs>;
export const PullMessageBySeqsResp = message({ msgs: map(1, PullMsgs), notificationMsgs: map(2, PullMsgs) });

export const SendMsgResp = message({
  serverMsgID: field(1, "string"),
  clientMsgID: field(2, "string"),
  sendTime: field(3, "int64"),
  modify: field(4, MsgData),
});

export const ConversationSeqs = message({ conversationID: field(2, "string"), seqs: repeated(3, "int64") });
export const GetSeqMessageReq = message({
  userID: field(1, "string"),
  conversations: repeated(2, ConversationSeqs),
  order: field(3, "int32"),
});
export const GetSeqMessageResp = message({ msgs: map(1, PullMsgs), notificationMsgs: map(2, PullMsgs) });

export const GetConversationsHasReadAndMaxSeqReq = message({
  userID: field(1, "string"),
  conversationIDs: repeated(2, "string"),
  returnPinned: field(3, "bool"),
});
export const Seqs = message({
  maxSeq: field(1, "int64"),
  hasReadSeq: field(2, "int64"),
  maxSeqTime: field(3, "int64"),
});
export const GetConversationsHasReadAndMaxSeqResp = message({
  seqs: map(1, Seqs),
  pinnedConversationIDs: repeated(2, "string"),
});

export const GetLastMessageReq = message({
  userID: field(1, "string"),
  conversationIDs: repeated(2, "string"),
});
export const GetLastMessageResp = message({ msgs: map(1, MsgData) });

export const PushMessages = message({ msgs: map(1, PullMsgs), notificationMsgs: map(2, PullMsgs) });
export type PushMessages = Infer<typeof PushMessages>;

export const DelUserPushTokenReq = message({ userID: field(1, "string"), platformID: field(2, "int32") });
export const SetAppBackgroundStatusReq = message({
  userID: field(1, "string"),
  isBackground: field(2, "bool"),
});
// The answers to 2003 and 2004 carry no fields.
export const Empty = message({});

export const SubUserOnlineStatus = message({
  subscribeUserID: repeated(1, "string"),
  unsubscribeUserID: repeated(2, "string"),
});
export const SubUserOnlineStatusElem = message({
  userID: field(1, "string"),
  onlinePlatformIDs: repeated(2, "int32"),
});
export const SubUserOnlineStatusTips = message({ subscribers: repeated(1, SubUserOnlineStatusElem) });
export type SubUserOnlineStatusTips = Infer<typeof SubUserOnlineStatusTips>;

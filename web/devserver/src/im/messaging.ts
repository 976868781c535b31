// Messages and notifications: storing them in their conversation and pushing them to the receivers'
// online devices; and the answers to the long connection's requests.
import {
  WsGetConvMaxReadSeq,
  WsGetNewestSeq,
  WsLogoutMsg,
  WsPullConvLastMessage,
  WsPullMsg,
  WsPullMsgBySeqList,
  WsSendMsg,
  WsSendSignalMsg,
  WsSetBackgroundStatus,
  WsSubUserOnlineStatus,
  type GeneralWsReq,
} from "../../../core/src/connection/frames.ts";
import {
  DelUserPushTokenReq,
  Empty,
  GetConversationsHasReadAndMaxSeqReq,
  GetConversationsHasReadAndMaxSeqResp,
  GetLastMessageReq,
  GetLastMessageResp,
  GetMaxSeqReq,
  GetMaxSeqResp,
  GetSeqMessageReq,
  GetSeqMessageResp,
  MsgData,
  PullMessageBySeqsReq,
  PullMessageBySeqsResp,
  PullOrderDesc,
  SendMsgResp,
  SetAppBackgroundStatusReq,
  SubUserOnlineStatus,
  SubUserOnlineStatusTips,
  type PullMsgs,
} from "../../../core/src/connection/messages.ts";
import { decodeProto, encodeProto, type MessageType } from "../../../core/src/connection/protobuf.ts";
import { split, type Client, type FrameAnswer, type Gateway } from "./gateway.ts";
import { omitZero } from "./json.ts";
import type { Readers } from "./readers.ts";
import {
  groupConversationID,
  SessionGroup,
  SessionSingle,
  singleConversationID,
  type ImState,
  type Json,
} from "./state.ts";

export class ImError extends Error {
  constructor(
    readonly errCode: number,
    message: string,
  ) {
    super(message);
  }
}

/**
 * The largest message a client may send, as its encoded bytes: half the client's 1 MiB read limit,
 * so a push of one message always fits in a frame the receiver reads.
 */
export const MAX_MESSAGE_BYTES = 512 * 1024;

/** The first content type of a notice. */
const NOTIFICATION_BEGIN = 1000;

/** A message with every field at its zero value, to build others on. */
export const emptyMsg = (): MsgData =>
  (decodeProto(MsgData, new Uint8Array()) as { ok: true; value: MsgData }).value;

// Who may send to whom: group membership and blacklists live with their own routes.
export interface SendPolicy {
  memberIDs(groupID: string): string[];
  blocks(receiver: string, sender: string): boolean;
  /** Whether a member may post in the group (a channel takes posts from its admins only). */
  mayPost(groupID: string, userID: string): boolean;
  /** Whether the group was dismissed: it takes no message any more, from anyone. */
  dismissed(groupID: string): boolean;
}

export class Messaging {
  private readonly sentListeners: Array<(msg: MsgData) => void> = [];

  constructor(
    private readonly state: ImState,
    private readonly gateway: Gateway,
    private readonly policy: SendPolicy,
    private readonly readers: Readers,
  ) {}

  /** Whether a repeated message id of one sender is answered with the stored message (tests turn it off). */
  unique = true;

  // Stores a user's message and pushes it to every online device of the receivers, the sender's
  // other devices included (unless `pushed` is false: a push lost on the way).
  send(msg: MsgData, from?: Client, pushed = true): MsgData {
    let conversationID: string;
    let receivers: string[];
    if (msg.sessionType === SessionSingle) {
      if (!msg.recvID) throw new ImError(1001, "recvID is empty");
      if (this.policy.blocks(msg.recvID, msg.sendID)) throw new ImError(1303, "BlockedByPeer");
      conversationID = singleConversationID(msg.sendID, msg.recvID);
      receivers = [...new Set([msg.sendID, msg.recvID])];
    } else if (msg.sessionType === SessionGroup) {
      if (this.policy.dismissed(msg.groupID)) throw new ImError(1206, "DismissedAlreadyError");
      const members = this.policy.memberIDs(msg.groupID);
      if (!members.includes(msg.sendID)) throw new ImError(1205, "NotInGroupYetError");
      if (!this.policy.mayPost(msg.groupID, msg.sendID)) throw new ImError(1002, "NoPermissionError");
      conversationID = groupConversationID(msg.groupID);
      receivers = members;
    } else {
      throw new ImError(1001, `unsupported sessionType ${msg.sessionType}`);
    }
    // A sender's message id is unique: a send repeated (its answer was lost) gets the stored message.
    const held = this.unique ? this.state.seqOf(conversationID, msg.clientMsgID) : 0;
    const earlier = held > 0 ? this.state.stored(conversationID)[held - 1] : undefined;
    if (earlier && earlier.sendID === msg.sendID) return earlier;
    const sender = this.state.user(msg.sendID);
    const stored = this.state.append(
      conversationID,
      {
        ...msg,
        senderNickname: msg.senderNickname || sender.nickname,
        senderFaceURL: msg.senderFaceURL || sender.faceURL,
      },
      receivers,
    );
    // Sending reads the conversation up to one's own message, as the IM server does.
    this.state.setHasReadSeq(msg.sendID, conversationID, stored.seq);
    if (pushed) this.gateway.push(receivers, { [conversationID]: single(stored) }, from);
    for (const listener of this.sentListeners) listener(stored);
    return stored;
  }

  onSent(listener: (msg: MsgData) => void): void {
    this.sentListeners.push(listener);
  }

  // A notification: a message of a notification content type whose content is {detail: tips JSON},
  // kept in the receivers' "n_" stream.
  // `inConversation` puts it into a message conversation instead (a revoke sits beside its message).
  notify(
    opUserID: string,
    contentType: number,
    tips: Json,
    to: { userIDs: string[]; groupID?: string; inConversation?: string },
  ): void {
    const receivers = [...new Set(to.userIDs)];
    if (receivers.length === 0) return;
    const groupID = to.groupID ?? "";
    const recvID = groupID ? "" : (receivers.find((id) => id !== opUserID) ?? opUserID);
    const conversationID =
      to.inConversation ?? (groupID ? `n_${groupID}` : `n_${[opUserID, recvID].sort().join("_")}`);
    const content = JSON.stringify({ detail: JSON.stringify(omitZero(tips)) });
    const stored = this.state.append(
      conversationID,
      {
        ...emptyMsg(),
        sendID: opUserID,
        recvID,
        groupID,
        sessionType: groupID ? SessionGroup : SessionSingle,
        msgFrom: 200,
        contentType,
        content: new TextEncoder().encode(content),
      },
      receivers,
    );
    this.gateway.push(receivers, { [conversationID]: single(stored) });
  }

  // -- long-connection requests ----------------------------------------------------------------

  async answer(client: Client, req: GeneralWsReq): Promise<FrameAnswer> {
    const user = client.userID;
    switch (req.ReqIdentifier) {
      case WsGetNewestSeq:
        return reply(req, GetMaxSeqReq, GetMaxSeqResp, () => {
          const maxSeqs: Record<string, number> = {};
          const minSeqs: Record<string, number> = {};
          for (const id of this.state.seqConversations(user)) {
            if (!this.readers.mayOpen(user, id)) continue;
            maxSeqs[id] = this.readers.maxSeq(user, id);
            minSeqs[id] = this.state.minSeq(user, id);
          }
          return { maxSeqs, minSeqs };
        });
      case WsPullMsgBySeqList:
        return reply(req, PullMessageBySeqsReq, PullMessageBySeqsResp, (pull) => {
          for (const range of pull.seqRanges) this.readers.requireOpen(user, range.conversationID);
          const found: Record<string, PullMsgs> = {};
          for (const range of pull.seqRanges) {
            found[range.conversationID] = this.state.pullRange(
              user,
              range.conversationID,
              range.begin,
              range.end,
              range.num,
              pull.order === PullOrderDesc,
              this.readers.view(user, range.conversationID),
            );
          }
          return split(found);
        });
      case WsPullMsg:
        return reply(req, GetSeqMessageReq, GetSeqMessageResp, (pull) => {
          for (const { conversationID } of pull.conversations) this.readers.requireOpen(user, conversationID);
          const found: Record<string, PullMsgs> = {};
          for (const { conversationID, seqs } of pull.conversations) {
            const msgs = [...seqs]
              .sort((a, b) => (pull.order === PullOrderDesc ? b - a : a - b))
              .map((seq) => this.readers.message(user, conversationID, seq))
              .filter((msg): msg is MsgData => msg !== undefined);
            const max = this.readers.maxSeq(user, conversationID);
            found[conversationID] = { Msgs: msgs, isEnd: seqs.every((seq) => seq >= max), endSeq: max };
          }
          return split(found);
        });
      case WsSendMsg:
      case WsSendSignalMsg: {
        if (req.Data.byteLength > MAX_MESSAGE_BYTES)
          return {
            errCode: 1001,
            errMsg: `ArgsError: message of ${req.Data.byteLength} bytes is over the limit of ${MAX_MESSAGE_BYTES} bytes`,
          };
        const decoded = decodeProto(MsgData, req.Data);
        if (!decoded.ok) return { errCode: 1001, errMsg: `ArgsError ${decoded.error}` };
        if (decoded.value.sendID !== user) return { errCode: 1002, errMsg: "NoPermissionError" };
        // Notices (a group's changes among them, shown as its lines) come from the server alone.
        if (decoded.value.contentType >= NOTIFICATION_BEGIN)
          return { errCode: 1002, errMsg: "NoPermissionError" };
        try {
          const stored = this.send({ ...decoded.value, senderPlatformID: client.platformID }, client);
          const data = encodeProto(SendMsgResp, {
            serverMsgID: stored.serverMsgID,
            clientMsgID: stored.clientMsgID,
            sendTime: stored.sendTime,
          });
          return { data };
        } catch (error) {
          return error instanceof ImError
            ? { errCode: error.errCode, errMsg: error.message }
            : { errCode: 500, errMsg: String(error) };
        }
      }
      case WsGetConvMaxReadSeq:
        return reply(
          req,
          GetConversationsHasReadAndMaxSeqReq,
          GetConversationsHasReadAndMaxSeqResp,
          (ask) => {
            const ids =
              ask.conversationIDs.length > 0 ? ask.conversationIDs : this.state.seqConversations(user);
            const seqs: Record<string, { maxSeq: number; hasReadSeq: number; maxSeqTime: number }> = {};
            for (const id of ids) {
              if (!this.readers.mayOpen(user, id)) continue;
              const max = this.readers.maxSeq(user, id);
              seqs[id] = {
                maxSeq: max,
                hasReadSeq: this.state.hasReadSeq(user, id),
                maxSeqTime: max > 0 ? (this.readers.message(user, id, max)?.sendTime ?? 0) : 0,
              };
            }
            const pinned = ask.returnPinned
              ? [...this.state.conversationsOf(user).values()]
                  .filter((c) => c.isPinned)
                  .map((c) => c.conversationID)
              : [];
            return { seqs, pinnedConversationIDs: pinned };
          },
        );
      case WsPullConvLastMessage:
        return reply(req, GetLastMessageReq, GetLastMessageResp, (ask) => {
          const msgs: Record<string, MsgData> = {};
          for (const id of ask.conversationIDs) {
            const last = this.readers.message(user, id, this.readers.maxSeq(user, id));
            if (last) msgs[id] = last;
          }
          return { msgs };
        });
      case WsLogoutMsg:
        return reply(req, DelUserPushTokenReq, Empty, () => ({}));
      case WsSetBackgroundStatus:
        return reply(req, SetAppBackgroundStatusReq, Empty, (ask) => {
          client.isBackground = ask.isBackground;
          return {};
        });
      case WsSubUserOnlineStatus:
        return reply(req, SubUserOnlineStatus, SubUserOnlineStatusTips, (ask) => {
          for (const id of ask.unsubscribeUserID) client.watching.delete(id);
          for (const id of ask.subscribeUserID) client.watching.add(id);
          return {
            subscribers: ask.subscribeUserID.map((id) => ({
              userID: id,
              onlinePlatformIDs: this.gateway.onlinePlatforms(id),
            })),
          };
        });
      default:
        return { errCode: 1001, errMsg: `ArgsError: unknown reqIdentifier ${req.ReqIdentifier}` };
    }
  }
}

export function single(msg: MsgData): PullMsgs {
  return { Msgs: [msg], isEnd: true, endSeq: msg.seq };
}

function reply<Req, Resp>(
  req: GeneralWsReq,
  requestType: MessageType<Req>,
  answerType: MessageType<Resp>,
  answer: (request: Req) => Partial<Resp>,
): FrameAnswer {
  const decoded = decodeProto(requestType, req.Data);
  if (!decoded.ok) return { errCode: 1001, errMsg: `ArgsError ${decoded.error}` };
  try {
    return { data: encodeProto(answerType, answer(decoded.value)) };
  } catch (error) {
    if (error instanceof ImError) return { errCode: error.errCode, errMsg: error.message };
    throw error;
  }
}

// `/msg/`: revokes, deletes, clears and read marks; each told as a notification.
import { actingFor } from "./access.ts";
import { ImError, type Messaging } from "./messaging.ts";
import type { Readers } from "./readers.ts";
import { num, nums, str, strs, type Rest } from "./rest.ts";
import type { ImState } from "./state.ts";

export function installMsgs(
  rest: Rest,
  state: ImState,
  messaging: Messaging,
  readers: Readers,
  memberIDs: (groupID: string) => string[],
): void {
  const participants = (conversationID: string, owner: string): string[] => {
    if (conversationID.startsWith("sg_")) return memberIDs(conversationID.slice(3));
    const record = state.conversationsOf(owner).get(conversationID);
    return record?.userID ? [owner, record.userID] : [owner];
  };
  const revoked = new Set<string>();
  // A record the user made for a conversation it is not in grants nothing.
  const mustHave = (userID: string, conversationID: string) => {
    if (!state.conversationsOf(userID).has(conversationID)) throw new ImError(1004, "RecordNotFoundError");
    readers.requireOpen(userID, conversationID);
  };

  rest.on("/msg/revoke_msg", (caller, body) => {
    const userID = actingFor(caller, body, "userID");
    const conversationID = str(body, "conversationID");
    mustHave(userID, conversationID);
    const msg = state.message(userID, conversationID, num(body, "seq"));
    if (!msg) throw new ImError(1004, "RecordNotFoundError");
    if (msg.sendID !== userID) throw new ImError(1002, "NoPermissionError");
    if (revoked.has(`${conversationID}\u0000${msg.seq}`))
      throw new ImError(1001, "ArgsError: already revoked");
    revoked.add(`${conversationID}\u0000${msg.seq}`);
    messaging.notify(
      userID,
      2101,
      {
        revokerUserID: userID,
        clientMsgID: msg.clientMsgID,
        revokeTime: Date.now(),
        sesstionType: msg.sessionType,
        seq: msg.seq,
        conversationID,
        isAdminRevoke: false,
      },
      { userIDs: participants(conversationID, userID), groupID: msg.groupID, inConversation: conversationID },
    );
    return {};
  });

  rest.on("/msg/delete_msgs", (caller, body) => {
    const userID = actingFor(caller, body, "userID");
    const conversationID = str(body, "conversationID");
    const seqs = nums(body, "seqs");
    state.hide(userID, conversationID, seqs);
    messaging.notify(userID, 2102, { userID, conversationID, seqs }, { userIDs: [userID] });
    return {};
  });

  rest.on("/msg/clear_conversation_msg", (caller, body) => {
    const userID = actingFor(caller, body, "userID");
    const conversationIDs = strs(body, "conversationIDs");
    for (const id of conversationIDs) state.clear(userID, id);
    messaging.notify(userID, 1703, { userID, conversationIDs }, { userIDs: [userID] });
    return {};
  });

  rest.on("/msg/user_clear_all_msg", (caller, body) => {
    const userID = actingFor(caller, body, "userID");
    const conversationIDs = state.seqConversations(userID).filter((id) => !id.startsWith("n_"));
    for (const id of conversationIDs) state.clear(userID, id);
    messaging.notify(userID, 1703, { userID, conversationIDs }, { userIDs: [userID] });
    return {};
  });

  // The user's devices hear of the user's new read mark.
  const tellRead = (userID: string, conversationID: string, read: number) =>
    messaging.notify(
      userID,
      1702,
      { userID, conversationID, hasReadSeq: read, unreadCountTime: Date.now() },
      { userIDs: [userID] },
    );

  // Moves the user's read mark; the user's devices hear of it, the other participants get a receipt.
  const markRead = (userID: string, conversationID: string, hasReadSeq: number, seqs: number[]) => {
    mustHave(userID, conversationID);
    const read = state.setHasReadSeq(userID, conversationID, Math.max(hasReadSeq, ...seqs, 0));
    tellRead(userID, conversationID, read);
    const others = participants(conversationID, userID).filter((id) => id !== userID);
    if (others.length > 0) {
      messaging.notify(
        userID,
        2200,
        { markAsReadUserID: userID, conversationID, seqs, hasReadSeq: read },
        {
          userIDs: [userID, ...others],
          ...(conversationID.startsWith("sg_") ? { groupID: conversationID.slice(3) } : {}),
        },
      );
    }
  };

  rest.on("/msg/mark_msgs_as_read", (caller, body) => {
    markRead(actingFor(caller, body, "userID"), str(body, "conversationID"), 0, nums(body, "seqs"));
    return {};
  });
  rest.on("/msg/mark_conversation_as_read", (caller, body) => {
    markRead(
      actingFor(caller, body, "userID"),
      str(body, "conversationID"),
      num(body, "hasReadSeq"),
      nums(body, "seqs"),
    );
    return {};
  });
  rest.on("/msg/set_conversation_has_read_seq", (caller, body) => {
    const userID = actingFor(caller, body, "userID");
    const conversationID = str(body, "conversationID");
    mustHave(userID, conversationID);
    const read = state.setHasReadSeq(userID, conversationID, num(body, "hasReadSeq"));
    if (body.noNotification !== true) tellRead(userID, conversationID, read);
    return {};
  });
}

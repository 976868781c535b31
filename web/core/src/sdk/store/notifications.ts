// Notification streams ("n_"): read notices, clears, deletions, read receipts, business notices and the
// contact and group notifications, each turned into the stored change and the page's event.
import type { Context } from "../../connection/context.ts";
import type { ImError } from "../../connection/errors.ts";
import type { MsgData } from "../../connection/messages.ts";
import { MessageStatus, NOTIFICATION_CONTENT_TYPE_BEGIN } from "../../records/index.ts";
import { localFromRow, localFromWire, structFromLocal } from "../convert.ts";
import { isGroupNotice } from "../groupLife.ts";
import { nextTurn } from "../turns.ts";
import type { StoreKit } from "./deps.ts";
import { detailOf, notificationDetail } from "./tips.ts";
import { recount } from "./unread.ts";

export const DeleteMsgsNotification = 2102;
export const HasReadReceipt = 2200;
export const ConversationHasRead = 1702;
export const ClearConversation = 1703;
export const BusinessNotification = 2001;

/** A notice larger than this is handled in steps (see notifications). */
export const LARGE_NOTICE_BYTES = 64 * 1024;

// Contact and group notifications: the event each one raises.
const NOTIFICATION_EVENTS: Readonly<Record<number, string>> = {
  1201: "OnFriendApplicationAccepted",
  1202: "OnFriendApplicationRejected",
  1203: "OnFriendApplicationAdded",
  1204: "OnFriendAdded",
  1205: "OnFriendDeleted",
  1206: "OnFriendInfoChanged",
  1207: "OnBlackAdded",
  1208: "OnBlackDeleted",
  1209: "OnFriendInfoChanged",
  1501: "OnJoinedGroupAdded",
  1502: "OnGroupInfoChanged",
  1503: "OnGroupApplicationAdded",
  1504: "OnGroupMemberDeleted",
  1505: "OnGroupApplicationAccepted",
  1506: "OnGroupApplicationRejected",
  1507: "OnGroupInfoChanged",
  1508: "OnGroupMemberDeleted",
  1509: "OnGroupMemberAdded",
  1510: "OnGroupMemberAdded",
  1511: "OnGroupDismissed",
  1512: "OnGroupMemberInfoChanged",
  1513: "OnGroupMemberInfoChanged",
  1514: "OnGroupInfoChanged",
  1515: "OnGroupInfoChanged",
  1516: "OnGroupMemberInfoChanged",
  1517: "OnGroupMemberInfoChanged",
  1518: "OnGroupMemberInfoChanged",
  1519: "OnGroupInfoChanged",
  1520: "OnGroupInfoChanged",
};

/** Handles a notification stream's messages in order and records the stream's newest seq. */
export async function notifications(
  kit: StoreKit,
  ctx: Context,
  conversationID: string,
  wire: MsgData[],
): Promise<ImError | undefined> {
  const { db, emitter, loginUserID, log, names } = kit.deps;
  const op = ctx.operationID;
  let maxSeq = 0;
  for (const msg of wire) {
    // A large notice (a group's whole member list) is read, and then announced, each in a step of
    // its own: parsing or writing out a hundred thousand members takes the thread for a while.
    const large = msg.content.length > LARGE_NOTICE_BYTES;
    if (large) await nextTurn();
    maxSeq = Math.max(maxSeq, msg.seq);
    const row = localFromWire(msg);
    const tips = detailOf(row);
    if (large) await nextTurn();
    switch (row.contentType) {
      case ConversationHasRead: {
        // Read on another device up to its read seq: what came above it stays unread here (a notice
        // without one reads everything).
        const id = String(tips.conversationID ?? "");
        const readSeq = tips.hasReadSeq === undefined ? undefined : Number(tips.hasReadSeq) || 0;
        const marked =
          readSeq === undefined
            ? await db.call("markConversationAllMessageAsRead", id, loginUserID)
            : await db.call("markConversationMessageAsReadUpTo", id, loginUserID, readSeq);
        if (!marked.ok) {
          log.warn(op, "storing what was read elsewhere failed", { id, error: marked.error.text });
          break;
        }
        await recount(kit, op, { [id]: readSeq === undefined ? { readAll: true } : { readSeq } });
        break;
      }
      case ClearConversation:
        for (const id of (tips.conversationIDs as string[] | undefined) ?? []) {
          const cleared = await kit.clearConversation(op, id);
          if (!cleared.ok) log.warn(op, "clearing a conversation failed", { id, error: cleared.error.text });
        }
        break;
      case DeleteMsgsNotification: {
        const id = String(tips.conversationID ?? "");
        const seqs = (tips.seqs as number[] | undefined) ?? [];
        const rows = await db.call<Record<string, unknown>[]>("getMessagesBySeqs", id, JSON.stringify(seqs));
        for (const stored of rows.ok ? rows.value : []) {
          const local = localFromRow(stored);
          await db.call("updateColumnsMessage", id, local.clientMsgID, { status: MessageStatus.Deleted });
          emitter.emit("OnMsgDeleted", JSON.stringify(structFromLocal(local)), op);
        }
        // A message deleted on another device no longer counts here.
        if (rows.ok && rows.value.length > 0) await recount(kit, op, { [id]: {} });
        break;
      }
      case HasReadReceipt: {
        const id = String(tips.conversationID ?? "");
        const single = id.startsWith("si_");
        if (tips.markAsReadUserID === loginUserID) break;
        // The peer of a single chat read up to here: one's own messages keep it for the next load.
        if (single) {
          const marked = await db.call(
            "markSentMessagesRead",
            id,
            loginUserID,
            Number(tips.hasReadSeq ?? 0),
            JSON.stringify(tips.seqs ?? []),
          );
          if (!marked.ok) log.warn(op, "storing a read receipt failed", { id, error: marked.error.text });
        }
        emitter.emit(single ? "OnRecvC2CReadReceipt" : "OnRecvGroupReadReceipt", JSON.stringify([tips]), op);
        break;
      }
      case BusinessNotification:
        await business(kit, ctx, row.content);
        break;
      case 1303:
        emitter.emit(
          tips.userID === loginUserID ? "OnSelfInfoUpdated" : "OnFriendInfoChanged",
          JSON.stringify(tips),
          op,
        );
        names.forget(String(tips.userID ?? ""));
        break;
      default:
        if (
          !noticeEvent(kit, op, row.contentType, tips) &&
          row.contentType >= NOTIFICATION_CONTENT_TYPE_BEGIN
        )
          log.info(op, "notification not handled", { contentType: row.contentType });
    }
  }
  const saved = await db.call("setNotificationSeq", conversationID, maxSeq);
  return saved.ok ? undefined : saved.error;
}

/** Raises the event of a contact or group notice; answers whether it has one. */
export function noticeEvent(
  kit: StoreKit,
  op: string,
  contentType: number,
  tips: Record<string, unknown>,
): boolean {
  const { emitter, loginUserID, groupChanged } = kit.deps;
  let event = NOTIFICATION_EVENTS[contentType];
  if (!event) return false;
  // A change of one's own membership is a change of the joined groups.
  const self = selfAffected(tips, loginUserID);
  if (self && event === "OnGroupMemberDeleted") event = "OnJoinedGroupDeleted";
  if (self && event === "OnGroupMemberAdded") event = "OnJoinedGroupAdded";
  emitter.emit(event, JSON.stringify(tips), op);
  if (isGroupNotice(contentType)) groupChanged?.(groupOfTips(tips));
  if (event === "OnFriendApplicationAccepted") emitter.emit("OnFriendAdded", JSON.stringify(tips), op);
  return true;
}

// A business notice {key, data}: "e2ee." keys belong to the encryption manager and never reach the
// page; every other notice goes to the page's business listener as its detail text.
async function business(kit: StoreKit, ctx: Context, content: string): Promise<void> {
  const detail = notificationDetail(content);
  if (detail === undefined) {
    kit.deps.log.warn(ctx.operationID, "unmarshal failed", { content });
    return;
  }
  let notice: { key?: unknown; data?: unknown } = {};
  try {
    notice = JSON.parse(detail) as typeof notice;
  } catch {
    notice = {};
  }
  if (
    typeof notice === "object" &&
    notice !== null &&
    typeof notice.key === "string" &&
    notice.key.startsWith("e2ee.")
  ) {
    await kit.deps.hooks.notice?.(ctx, notice.key, typeof notice.data === "string" ? notice.data : "");
    return;
  }
  kit.deps.emitter.emit("OnRecvCustomBusinessMessage", detail, ctx.operationID);
}

/** The group a group notification's tips name. */
function groupOfTips(tips: Record<string, unknown>): string | undefined {
  const group = tips.group as { groupID?: unknown } | undefined;
  const id = typeof group === "object" && group !== null ? group.groupID : tips.groupID;
  return typeof id === "string" && id !== "" ? id : undefined;
}

function selfAffected(tips: Record<string, unknown>, loginUserID: string): boolean {
  const lists = ["kickedUserList", "invitedUserList", "entrantUser", "quitUser"].map((key) => tips[key]);
  return lists.some((value) =>
    Array.isArray(value)
      ? value.some((member) => (member as { userID?: unknown })?.userID === loginUserID)
      : (value as { userID?: unknown } | undefined)?.userID === loginUserID,
  );
}

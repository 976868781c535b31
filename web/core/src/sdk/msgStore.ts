// The message-storing component: takes the batches the syncer hands over ("newMsgCome"), one at a
// time, stores them, keeps the conversations (latest message, unread count, max seq) and announces
// what changed. Notification streams ("n_") are turned into the page's contact and group events.
import { Channel, Mutex } from "../connection/channel.ts";
import type { Clock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import type { MsgData, PullMsgs } from "../connection/messages.ts";
import {
  ContentType,
  conversationToJson,
  isNotificationConversation,
  MessageStatus,
  newLocalConversation,
  NOTIFICATION_CONTENT_TYPE_BEGIN,
  SessionType,
  type LocalConversation,
} from "../records/index.ts";
import {
  CLEAR_IN_ENCRYPTED_LOCAL_EX,
  localFromRow,
  localFromWire,
  readableRow,
  structFromLocal,
  type LocalMessage,
} from "./convert.ts";
import type { Db } from "./db.ts";
import type { Emitter } from "./emitter.ts";
import { isGroupNotice, noticesToAnnounce } from "./groupLife.ts";
import type { MessageHooks } from "./hooks.ts";
import type { Names } from "./names.ts";
import { nextTurn } from "./turns.ts";
import { WriteWindow } from "./writeWindow.ts";

export type Arrival = "online" | "offline" | "history";

/**
 * Where a recalled message was found (stored here, still in its batch, or nowhere), the content a recall
 * leaves in its place and the name of who recalled it.
 */
type Recalled = ({ where: "stored"; source: LocalMessage } | { where: "pending" | "absent" }) & {
  content: string;
  revokerNickname: string;
};

/** What storing one conversation's part of a batch did. */
interface StoredConversation {
  fresh: LocalMessage[];
  conversation?: LocalConversation;
  created: boolean;
  unread: number;
}

/** The seq ranges a sync asked for, by conversation (a pull answers at most the newest few of each). */
export type PulledRanges = ReadonlyMap<string, readonly [first: number, last: number]>;

export interface NewMsgCome {
  msgs: Record<string, PullMsgs>;
  arrival: Arrival;
  /** Set when the batch answers a sync's pull. */
  ranges?: PulledRanges;
  done: (error: ImError | undefined) => void;
}

export interface MsgStoreDeps {
  db: Db;
  emitter: Emitter;
  log: Logger;
  clock: Clock;
  hooks: MessageHooks;
  names: Names;
  loginUserID: string;
  /** Told of a group notification: the group (all of them when it names none) is synced again. */
  groupChanged?(groupID: string | undefined): void;
  /** The server's read seq of each of the user's conversations (request 1006). */
  readSeqs?(ctx: Context, conversationIDs: string[]): Promise<Result<Record<string, number>>>;
}

export const RevokeNotification = 2101;
export const DeleteMsgsNotification = 2102;
export const HasReadReceipt = 2200;
export const ConversationHasRead = 1702;
export const ClearConversation = 1703;
export const BusinessNotification = 2001;

/** A notice larger than this is handled in steps (see notifications). */
export const LARGE_NOTICE_BYTES = 64 * 1024;

/** The group a group notification's tips name. */
function groupOfTips(tips: Record<string, unknown>): string | undefined {
  const group = tips.group as { groupID?: unknown } | undefined;
  const id = typeof group === "object" && group !== null ? group.groupID : tips.groupID;
  return typeof id === "string" && id !== "" ? id : undefined;
}

function detailOf(msg: LocalMessage): Record<string, unknown> {
  try {
    const outer = JSON.parse(msg.content) as { detail?: unknown };
    const inner = typeof outer.detail === "string" ? (JSON.parse(outer.detail) as unknown) : outer;
    return typeof inner === "object" && inner !== null ? (inner as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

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

export class MsgStore {
  readonly channel = new Channel<NewMsgCome>(16);
  // History pulls store beside the channel's batches; one batch at a time, or a message opened by one
  // batch is opened again by the other (an encrypted one then fails) and stored locked first.
  private readonly storing = new Mutex();

  constructor(private readonly deps: MsgStoreDeps) {}

  /** Takes batches until the login's context ends. */
  async run(ctx: Context): Promise<void> {
    for (;;) {
      const next = await this.channel.receive(ctx);
      if (!("value" in next)) return;
      let error: ImError | undefined;
      try {
        error = await this.store(ctx, next.value.msgs, next.value.arrival, next.value.ranges);
      } catch (thrown) {
        error = ImError.plain(`storing messages failed: ${String(thrown)}`);
      }
      next.value.done(error);
    }
  }

  /**
   * Stores the batches of every conversation; answers the first error (the conversations before it
   * stay stored, and the one sent while it was written may too: storing again is harmless).
   */
  async store(
    ctx: Context,
    msgs: Record<string, PullMsgs>,
    arrival: Arrival,
    ranges?: PulledRanges,
  ): Promise<ImError | undefined> {
    return this.exclusive(() => this.storeBatch(ctx, msgs, arrival, ranges));
  }

  /**
   * Runs work between batches, never beside one: a send that creates the conversation row would
   * otherwise race a batch creating the same row, and one of them fail on the unique id.
   */
  async exclusive<T>(work: () => Promise<T>): Promise<T> {
    const release = await this.storing.lock();
    try {
      return await work();
    } finally {
      release();
    }
  }

  private async storeBatch(
    ctx: Context,
    msgs: Record<string, PullMsgs>,
    arrival: Arrival,
    ranges?: PulledRanges,
  ): Promise<ImError | undefined> {
    const readSeqs = ranges
      ? await this.serverReadSeqs(
          ctx,
          Object.keys(msgs).filter(
            (id) => !isNotificationConversation(id) && (msgs[id]?.Msgs.length ?? 0) > 0,
          ),
        )
      : new Map<string, number>();
    const announced: ReturnType<typeof structFromLocal>[] = [];
    const notices: LocalMessage[] = [];
    const created: LocalConversation[] = [];
    const changed: LocalConversation[] = [];
    let unreadChanged = false;
    const conversations = Object.entries(msgs).filter(([, pulled]) => pulled.Msgs.length > 0);
    // The encryption hook sees every conversation of the batch before any of it is converted and
    // stored; messages stored already (a range pulled again, an own message coming back) only settle
    // their server fields, so they are not opened again.
    const storedRows = new Map<string, Map<string, LocalMessage>>();
    const clearInEncrypted = new Map<string, ReadonlySet<string>>();
    for (const [conversationID, pulled] of conversations) {
      if (isNotificationConversation(conversationID)) continue;
      const known = await this.storedRows(conversationID, pulled.Msgs);
      if (!known.ok) return known.error;
      storedRows.set(conversationID, known.value);
      const unseen = pulled.Msgs.filter((msg) => !known.value.has(msg.clientMsgID));
      const clear =
        unseen.length > 0 ? await this.deps.hooks.receive(ctx, conversationID, unseen) : undefined;
      if (clear) clearInEncrypted.set(conversationID, clear);
    }
    // A conversation's write is kept while the next one is prepared and sent; an error stops the batch
    // once the writes already sent are answered.
    const writes = new WriteWindow<Result<StoredConversation>>();
    const failed = () => writes.finished.find((outcome) => !outcome.ok);
    for (const [conversationID, pulled] of conversations) {
      if (failed()) break;
      if (isNotificationConversation(conversationID)) {
        const error = await this.notifications(ctx, conversationID, pulled.Msgs);
        if (error) return error;
        continue;
      }
      if (arrival === "history") await this.collapseGapPlaceholders(ctx, conversationID, pulled.Msgs);
      const readSeq = readSeqs.get(conversationID);
      const counting =
        readSeq === undefined
          ? undefined
          : { readSeq, unfetched: unfetchedBelow(ranges?.get(conversationID), pulled.Msgs, readSeq) };
      const sent = await this.storeConversation(
        ctx,
        conversationID,
        pulled.Msgs,
        arrival,
        storedRows.get(conversationID) ?? new Map(),
        counting,
        clearInEncrypted.get(conversationID),
      );
      await writes.add(sent.ok ? sent.value : Promise.resolve(sent));
      if (!sent.ok) break;
    }
    for (const outcome of await writes.all()) {
      if (!outcome.ok) return outcome.error;
      announced.push(...outcome.value.fresh.map(structFromLocal));
      notices.push(...noticesToAnnounce(outcome.value.fresh, arrival));
      if (outcome.value.conversation) {
        (outcome.value.created ? created : changed).push(outcome.value.conversation);
      }
      if (outcome.value.unread !== 0) unreadChanged = true;
    }
    const { emitter } = this.deps;
    const op = ctx.operationID;
    if (created.length > 0)
      emitter.emit("OnNewConversation", `[${created.map(conversationToJson).join(",")}]`, op);
    if (changed.length > 0)
      emitter.emit("OnConversationChanged", `[${changed.map(conversationToJson).join(",")}]`, op);
    if (announced.length > 0 && arrival !== "history") {
      const list = JSON.stringify(announced);
      emitter.emit(arrival === "online" ? "OnRecvNewMessages" : "OnRecvOfflineNewMessages", list, op);
    }
    if (unreadChanged) await this.announceTotalUnread(op);
    for (const notice of notices) this.noticeEvent(op, notice.contentType, detailOf(notice));
    return undefined;
  }

  // A history pull that brings messages stored hidden replaces the rows standing at their seqs (the
  // placeholders of a gap), so one seq never shows twice.
  private async collapseGapPlaceholders(
    ctx: Context,
    conversationID: string,
    msgs: MsgData[],
  ): Promise<void> {
    const seqs = msgs
      .filter((msg) => msg.status === MessageStatus.Deleted && msg.seq !== 0)
      .map((msg) => msg.seq);
    if (seqs.length === 0) return;
    const { db, log } = this.deps;
    const rows = await db.call<Record<string, unknown>[]>(
      "getMessagesBySeqs",
      conversationID,
      JSON.stringify(seqs),
    );
    const pulledIDs = new Set(msgs.map((msg) => msg.clientMsgID));
    const ids = rows.ok
      ? rows.value.map((row) => String(row.clientMsgID)).filter((id) => !pulledIDs.has(id))
      : [];
    const removed = rows.ok
      ? await db.call("deleteConversationMsgs", conversationID, JSON.stringify(ids))
      : rows;
    if (!removed.ok)
      log.warn(ctx.operationID, "collapse gap placeholders failed", {
        conversationID,
        error: removed.error.text,
      });
  }

  /** The seqs of a batch's new messages that stored rows of other messages hold already. */
  private async takenSeqs(
    conversationID: string,
    rows: LocalMessage[],
    existing: Map<string, LocalMessage>,
  ): Promise<Result<Set<number>>> {
    const seqs = rows.filter((row) => row.seq > 0 && !existing.has(row.clientMsgID)).map((row) => row.seq);
    if (seqs.length === 0) return { ok: true, value: new Set() };
    const found = await this.deps.db.call<Record<string, unknown>[]>(
      "getMessagesBySeqs",
      conversationID,
      JSON.stringify(seqs),
    );
    if (!found.ok) return found;
    return { ok: true, value: new Set(found.value.map((row) => Number(row.seq))) };
  }

  /** The stored rows of a batch's messages, by client message id. */
  private async storedRows(
    conversationID: string,
    wire: MsgData[],
  ): Promise<Result<Map<string, LocalMessage>>> {
    const known = await this.deps.db.call<Record<string, unknown>[]>(
      "getMessagesByClientMsgIDs",
      conversationID,
      JSON.stringify(wire.map((msg) => msg.clientMsgID)),
    );
    if (!known.ok) return known;
    return {
      ok: true,
      value: new Map(known.value.map((row) => [String(row.clientMsgID), localFromRow(row)])),
    };
  }

  // The server's read seqs of these message conversations; without them (no answer) only the fetched
  // messages can be counted.
  private async serverReadSeqs(ctx: Context, ids: string[]): Promise<Map<string, number>> {
    if (ids.length === 0 || !this.deps.readSeqs) return new Map();
    const answer = await this.deps.readSeqs(ctx, ids);
    if (!answer.ok) {
      this.deps.log.warn(ctx.operationID, "read seqs unavailable, counting fetched messages only", {
        error: answer.error.text,
      });
      return new Map();
    }
    return new Map(Object.entries(answer.value).map(([id, seq]) => [id, Number(seq)]));
  }

  async announceTotalUnread(operationID: string): Promise<void> {
    const total = await this.deps.db.call<number>("getTotalUnreadMsgCountDB");
    if (total.ok)
      this.deps.emitter.emit("OnTotalUnreadMessageCountChanged", String(total.value), operationID);
  }

  private async storeConversation(
    ctx: Context,
    conversationID: string,
    wire: MsgData[],
    arrival: Arrival,
    existing: Map<string, LocalMessage>,
    counting?: { readSeq: number; unfetched: number },
    clearInEncrypted?: ReadonlySet<string>,
  ): Promise<Result<Promise<Result<StoredConversation>>>> {
    const { db, loginUserID } = this.deps;
    const rows: LocalMessage[] = [];
    // Oldest first, whatever order the server answered in: a recall then finds its message in the batch
    // before it, so neither counts as unread.
    for (const msg of [...wire].sort((a, b) => a.seq - b.seq)) {
      const row = localFromWire(msg);
      if (clearInEncrypted?.has(msg.clientMsgID)) row.localEx = CLEAR_IN_ENCRYPTED_LOCAL_EX;
      // New and synced messages that cannot be read for their type still show (as a placeholder).
      const shown = arrival === "history" ? row : readableRow(row);
      if (shown) rows.push(shown);
      else
        this.deps.log.warn(ctx.operationID, "placeholder for an unparsable message failed", {
          conversationID,
          clientMsgID: row.clientMsgID,
        });
    }

    const fresh: LocalMessage[] = [];
    const toInsert: LocalMessage[] = [];
    let revokedStored = false;
    // Recalls of messages counted unread: nothing is left to read there.
    let recalledUnread = 0;
    const taken = await this.takenSeqs(conversationID, rows, existing);
    if (!taken.ok) return taken;
    for (const row of rows) {
      const stored = existing.get(row.clientMsgID);
      if (!stored && row.seq > 0) {
        // One seq holds one message: another one claiming it (a server's mistake or worse) is not stored.
        if (taken.value.has(row.seq)) {
          this.deps.log.warn(ctx.operationID, "message at a seq another message holds, not stored", {
            conversationID,
            clientMsgID: row.clientMsgID,
            seq: row.seq,
          });
          continue;
        }
        taken.value.add(row.seq);
      }
      if (row.contentType === ContentType.Typing) {
        // Only news when it comes fresh; kept as a hidden row so its seq is accounted for.
        if (!stored && arrival === "online") this.typing(ctx, conversationID, row);
        if (!stored && row.seq > 0) toInsert.push({ ...row, status: MessageStatus.Deleted });
        continue;
      }
      if (stored) {
        // Our own message coming back, or a range pulled again: only the server's fields settle.
        if (
          stored.status !== MessageStatus.Deleted &&
          (stored.seq !== row.seq || stored.status !== MessageStatus.Sent)
        ) {
          const updated = await db.call("updateColumnsMessage", conversationID, row.clientMsgID, {
            serverMsgID: row.serverMsgID,
            seq: row.seq,
            sendTime: row.sendTime,
            status: MessageStatus.Sent,
          });
          if (!updated.ok) return updated;
        }
        continue;
      }
      if (row.contentType === RevokeNotification) {
        const revoked = await this.revoked(ctx, conversationID, row, toInsert, fresh);
        if (!revoked.ok) return revoked;
        revokedStored ||= revoked.value.where === "stored";
        if (
          arrival !== "history" &&
          (await this.countedUnread(ctx, conversationID, row, revoked.value, counting))
        )
          recalledUnread++;
        if (revoked.value.where === "absent") {
          // The sync after being away fetches the notice, not the older message: the recall stands
          // in its place (at the notice's time), so a later pull of the message finds it stored.
          const recall = recallInPlaceOf(row, revoked.value);
          if (recall && !existing.has(recall.clientMsgID)) {
            existing.set(recall.clientMsgID, recall);
            toInsert.push(recall);
            fresh.push(recall);
          }
        }
        toInsert.push({ ...row, status: MessageStatus.Deleted });
        continue;
      }
      existing.set(row.clientMsgID, row);
      toInsert.push(row);
      if (row.status !== MessageStatus.Deleted) fresh.push(row);
    }
    // A stored message recalled: the conversation shows what its thread now shows.
    if (revokedStored) await refreshLatest(db, this, ctx.operationID, conversationID);
    // The batch's messages and its conversation are written in one transaction: one commit, and a program
    // stopped meanwhile finds both or neither (the sync fetches again what is missing).
    const writes: string[][] = [];
    if (toInsert.length > 0)
      writes.push(["batchInsertMessageList", conversationID, JSON.stringify(toInsert)]);
    let stored: StoredConversation = { fresh, created: false, unread: 0 };
    if (fresh.length > 0 || recalledUnread > 0) {
      // A sync's batch counts what the server has not seen read, fetched or not; other batches count
      // what they bring (a history pull brings nothing new). The change is that less what was recalled.
      const unread =
        (counting
          ? fresh.filter((row) => row.seq > counting.readSeq && countsAsUnread(row, loginUserID)).length +
            counting.unfetched
          : arrival === "history"
            ? 0
            : fresh.filter((row) => countsAsUnread(row, loginUserID)).length) - recalledUnread;
      const newest = fresh.reduce<LocalMessage | undefined>(
        (a, b) => (a === undefined || b.sendTime >= a.sendTime ? b : a),
        undefined,
      );
      const maxSeq = Math.max(...rows.map((row) => row.seq));
      const found = await db.find<Record<string, unknown>>("getConversation", conversationID);
      if (!found.ok) return found;
      if (!found.value) {
        if (newest) {
          const conversation = await this.newConversation(
            conversationID,
            newest,
            Math.max(0, unread),
            maxSeq,
          );
          writes.push(["insertConversation", JSON.stringify(conversation)]);
          stored = { fresh, conversation, created: true, unread };
        }
      } else {
        const current = found.value as unknown as LocalConversation;
        const fields: Partial<LocalConversation> = {
          unreadCount: Math.max(0, Number(current.unreadCount ?? 0) + unread),
          maxSeq: Math.max(Number(current.maxSeq ?? 0), maxSeq),
        };
        if (newest && newest.sendTime >= Number(current.latestMsgSendTime ?? 0) && arrival !== "history") {
          fields.latestMsg = JSON.stringify(structFromLocal(newest));
          fields.latestMsgSendTime = newest.sendTime;
        }
        writes.push(["updateColumnsConversation", conversationID, JSON.stringify(fields)]);
        stored = { fresh, conversation: { ...current, ...fields }, created: false, unread };
      }
    }
    // Answers once the write is sent: the next conversation is prepared while this one is stored.
    const written = writes.length > 0 ? db.call("runInTransaction", writes) : undefined;
    const settled = async (): Promise<Result<StoredConversation>> => {
      const answer = await written;
      if (answer && !answer.ok) return answer;
      if (toInsert.length > 0) await this.deps.hooks.stored(ctx, conversationID, toInsert);
      return { ok: true, value: stored };
    };
    return { ok: true, value: settled() };
  }

  private async newConversation(
    conversationID: string,
    newest: LocalMessage,
    unreadCount: number,
    maxSeq: number,
  ): Promise<LocalConversation> {
    const { loginUserID, names } = this.deps;
    const single = newest.sessionType === SessionType.Single;
    const peer = single ? (newest.sendID === loginUserID ? newest.recvID : newest.sendID) : "";
    const groupID = single ? "" : newest.recvID;
    const shown = single ? await names.user(peer) : await names.group(groupID);
    return newLocalConversation({
      conversationID,
      conversationType: newest.sessionType,
      userID: peer,
      groupID,
      showName:
        shown.name || (single && newest.sendID === peer ? newest.senderNickName : "") || peer || groupID,
      faceURL: shown.faceURL,
      unreadCount,
      latestMsg: JSON.stringify(structFromLocal(newest)),
      latestMsgSendTime: newest.sendTime,
      maxSeq,
    });
  }

  /**
   * A revoke notice: the revoked message takes the notice's content and type and is announced. The
   * message may wait in this batch, unwritten (a sync after being away brings both): then it is
   * rewritten there, in `pending` and in `fresh`. Answers where the message was, if found.
   */
  private async revoked(
    ctx: Context,
    conversationID: string,
    notice: LocalMessage,
    pending: LocalMessage[],
    fresh: LocalMessage[],
  ): Promise<Result<Recalled>> {
    const tips = detailOf(notice);
    const clientMsgID = String(tips.clientMsgID ?? "");
    const revokerID = String(tips.revokerUserID ?? notice.sendID);
    const revoker = await this.deps.names.user(revokerID);
    const revokerNickname = revoker.name || (notice.sendID === revokerID ? notice.senderNickName : "");
    // The recall names who made it wherever it is shown, also where the message itself never arrived.
    const content = withRevokerNickname(notice.content, revokerNickname);
    const rewrite = { contentType: RevokeNotification, content };
    let source: LocalMessage;
    let where: "stored" | "pending";
    const waiting = pending.findIndex((row) => row.clientMsgID === clientMsgID);
    if (waiting >= 0) {
      source = pending[waiting] as LocalMessage;
      const rewritten = { ...source, ...rewrite };
      pending[waiting] = rewritten;
      const shown = fresh.indexOf(source);
      if (shown >= 0) fresh[shown] = rewritten;
      where = "pending";
    } else {
      const target = await this.deps.db.find<Record<string, unknown>>(
        "getMessage",
        conversationID,
        clientMsgID,
      );
      if (!target.ok) return target;
      if (!target.value) return { ok: true, value: { where: "absent", content, revokerNickname } };
      source = localFromRow(target.value);
      const updated = await this.deps.db.call("updateColumnsMessage", conversationID, clientMsgID, rewrite);
      if (!updated.ok) return updated;
      where = "stored";
    }
    this.deps.emitter.emit(
      "OnNewRecvMessageRevoked",
      JSON.stringify({
        revokerID,
        revokerRole: 0,
        clientMsgID,
        revokerNickname,
        revokeTime: tips.revokeTime ?? notice.sendTime,
        sourceMessageSendTime: source.sendTime,
        sourceMessageSendID: source.sendID,
        sourceMessageSenderNickname: source.senderNickName,
        sessionType: source.sessionType,
        seq: source.seq,
        ex: "",
        isAdminRevoke: tips.isAdminRevoke === true,
      }),
      ctx.operationID,
    );
    const recalled = { content, revokerNickname };
    return { ok: true, value: where === "stored" ? { where, source, ...recalled } : { where, ...recalled } };
  }

  /**
   * Whether the message a recall took away was counted unread: a stored one the user has not read, or one
   * never fetched above the server's read seq (a sync counts those without fetching them). One recalled
   * while still in its batch is rewritten there and counts nothing; nor does one the user recalled.
   */
  private async countedUnread(
    ctx: Context,
    conversationID: string,
    notice: LocalMessage,
    recalled: Recalled,
    counting?: { readSeq: number },
  ): Promise<boolean> {
    const { loginUserID } = this.deps;
    if (recalled.where === "stored")
      return !recalled.source.isRead && countsAsUnread(recalled.source, loginUserID);
    if (recalled.where === "pending") return false;
    const tips = detailOf(notice);
    if ((tips.revokerUserID ?? notice.sendID) === loginUserID) return false;
    const readSeq =
      counting?.readSeq ?? (await this.serverReadSeqs(ctx, [conversationID])).get(conversationID);
    return readSeq !== undefined && Number(tips.seq ?? 0) > readSeq;
  }

  /** Input states by conversation and user: the platforms the user is typing on. */
  readonly inputStates = new Map<string, Map<string, number[]>>();

  private typing(ctx: Context, conversationID: string, row: LocalMessage): void {
    if (row.sendID === this.deps.loginUserID) return;
    const platformIDs = inputPlatforms(row);
    let users = this.inputStates.get(conversationID);
    if (!users) this.inputStates.set(conversationID, (users = new Map()));
    if (platformIDs.length > 0) users.set(row.sendID, platformIDs);
    else users.delete(row.sendID);
    this.deps.emitter.emit(
      "OnConversationUserInputStatusChanged",
      JSON.stringify({ conversationID, userID: row.sendID, platformIDs }),
      ctx.operationID,
    );
  }

  private async notifications(
    ctx: Context,
    conversationID: string,
    wire: MsgData[],
  ): Promise<ImError | undefined> {
    const { db, emitter, loginUserID } = this.deps;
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
          const id = String(tips.conversationID ?? "");
          const updated = await db.call("updateConversation", id, JSON.stringify({ unreadCount: 0 }));
          if (updated.ok) {
            await db.call("markConversationAllMessageAsRead", id, loginUserID);
            await this.announceChanged(op, id);
            await this.announceTotalUnread(op);
          }
          break;
        }
        case ClearConversation:
          for (const id of (tips.conversationIDs as string[] | undefined) ?? []) {
            const cleared = await this.clearConversation(op, id);
            if (!cleared.ok)
              this.deps.log.warn(op, "clearing a conversation failed", { id, error: cleared.error.text });
          }
          await this.announceTotalUnread(op);
          break;
        case DeleteMsgsNotification: {
          const id = String(tips.conversationID ?? "");
          const seqs = (tips.seqs as number[] | undefined) ?? [];
          const rows = await db.call<Record<string, unknown>[]>(
            "getMessagesBySeqs",
            id,
            JSON.stringify(seqs),
          );
          for (const stored of rows.ok ? rows.value : []) {
            const local = localFromRow(stored);
            await db.call("updateColumnsMessage", id, local.clientMsgID, { status: MessageStatus.Deleted });
            emitter.emit("OnMsgDeleted", JSON.stringify(structFromLocal(local)), op);
          }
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
            if (!marked.ok)
              this.deps.log.warn(op, "storing a read receipt failed", { id, error: marked.error.text });
          }
          emitter.emit(
            single ? "OnRecvC2CReadReceipt" : "OnRecvGroupReadReceipt",
            JSON.stringify([tips]),
            op,
          );
          break;
        }
        case BusinessNotification:
          await this.business(ctx, row.content);
          break;
        case 1303:
          emitter.emit(
            tips.userID === loginUserID ? "OnSelfInfoUpdated" : "OnFriendInfoChanged",
            JSON.stringify(tips),
            op,
          );
          this.deps.names.forget(String(tips.userID ?? ""));
          break;
        default:
          if (
            !this.noticeEvent(op, row.contentType, tips) &&
            row.contentType >= NOTIFICATION_CONTENT_TYPE_BEGIN
          )
            this.deps.log.info(op, "notification not handled", { contentType: row.contentType });
      }
    }
    const saved = await db.call("setNotificationSeq", conversationID, maxSeq);
    return saved.ok ? undefined : saved.error;
  }

  /** Raises the event of a contact or group notice; answers whether it has one. */
  private noticeEvent(op: string, contentType: number, tips: Record<string, unknown>): boolean {
    const { emitter, loginUserID } = this.deps;
    let event = NOTIFICATION_EVENTS[contentType];
    if (!event) return false;
    // A change of one's own membership is a change of the joined groups.
    const self = selfAffected(tips, loginUserID);
    if (self && event === "OnGroupMemberDeleted") event = "OnJoinedGroupDeleted";
    if (self && event === "OnGroupMemberAdded") event = "OnJoinedGroupAdded";
    emitter.emit(event, JSON.stringify(tips), op);
    if (isGroupNotice(contentType)) this.deps.groupChanged?.(groupOfTips(tips));
    if (event === "OnFriendApplicationAccepted") emitter.emit("OnFriendAdded", JSON.stringify(tips), op);
    return true;
  }

  // A business notice {key, data}: "e2ee." keys belong to the encryption manager and never reach the
  // page; every other notice goes to the page's business listener as its detail text.
  private async business(ctx: Context, content: string): Promise<void> {
    const detail = notificationDetail(content);
    if (detail === undefined) {
      this.deps.log.warn(ctx.operationID, "unmarshal failed", { content });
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
      await this.deps.hooks.notice?.(ctx, notice.key, typeof notice.data === "string" ? notice.data : "");
      return;
    }
    this.deps.emitter.emit("OnRecvCustomBusinessMessage", detail, ctx.operationID);
  }

  /** Removes every stored message of the conversation and announces the emptied conversation. */
  async clearConversation(operationID: string, conversationID: string): Promise<Result<undefined>> {
    const removed = await this.deps.db.call("deleteConversationAllMessages", conversationID);
    if (!removed.ok) return removed;
    const fields = JSON.stringify({ latestMsg: "", unreadCount: 0 });
    const updated = await this.deps.db.call("updateConversation", conversationID, fields);
    if (!updated.ok) return updated;
    await this.announceChanged(operationID, conversationID);
    return { ok: true, value: undefined };
  }

  async announceChanged(operationID: string, conversationID: string): Promise<void> {
    const found = await this.deps.db.find<Record<string, unknown>>("getConversation", conversationID);
    if (found.ok && found.value)
      this.deps.emitter.emit("OnConversationChanged", `[${conversationToJson(found.value)}]`, operationID);
  }
}

/**
 * The row a recall leaves of a message not stored here: the recall's content under the message's id and
 * seq, sent by who recalled it.
 */
function recallInPlaceOf(notice: LocalMessage, recalled: Recalled): LocalMessage | undefined {
  const tips = detailOf(notice);
  const clientMsgID = typeof tips.clientMsgID === "string" ? tips.clientMsgID : "";
  if (clientMsgID === "") return undefined;
  return {
    ...notice,
    clientMsgID,
    serverMsgID: "",
    seq: Number(tips.seq ?? 0) || 0,
    sendID: typeof tips.revokerUserID === "string" ? tips.revokerUserID : notice.sendID,
    senderNickName: recalled.revokerNickname || notice.senderNickName,
    content: recalled.content,
    status: MessageStatus.Sent,
  };
}

/** A recall notice's content with the recaller's name in its detail; unchanged when unreadable or unnamed. */
export function withRevokerNickname(content: string, revokerNickname: string): string {
  if (revokerNickname === "") return content;
  const detail = notificationDetail(content);
  if (detail === undefined) return content;
  try {
    const tips = JSON.parse(detail || "{}") as unknown;
    if (typeof tips !== "object" || tips === null || Array.isArray(tips)) return content;
    return JSON.stringify({ detail: JSON.stringify({ ...tips, revokerNickname }) });
  } catch {
    return content;
  }
}

/** After a delete or a recall the conversation shows the newest message its thread still shows. */
export async function refreshLatest(
  db: Db,
  store: Pick<MsgStore, "announceChanged">,
  operationID: string,
  conversationID: string,
): Promise<void> {
  const latest = await db.find<Record<string, unknown>>("getLatestActiveMessage", conversationID, false);
  const latestMsg =
    latest.ok && latest.value ? JSON.stringify(structFromLocal(localFromRow(latest.value))) : "";
  await db.call("updateConversation", conversationID, JSON.stringify({ latestMsg }));
  await store.announceChanged(operationID, conversationID);
}

/**
 * The detail text of a notification element; undefined when the content is not one (not JSON, not an
 * object, or a detail that is not text). A JSON null is an element without a detail.
 */
export function notificationDetail(content: string): string | undefined {
  let outer: unknown;
  try {
    outer = JSON.parse(content);
  } catch {
    return undefined;
  }
  if (outer === null) return "";
  if (typeof outer !== "object" || Array.isArray(outer)) return undefined;
  const detail = (outer as { detail?: unknown }).detail;
  if (detail === undefined || detail === null) return "";
  return typeof detail === "string" ? detail : undefined;
}

/**
 * The seqs of a sync range that its pull left out (it answers only the newest few) and that lie above
 * the server's read seq: messages that arrived while this device was away, not stored yet but unread.
 */
export function unfetchedBelow(
  range: readonly [number, number] | undefined,
  fetched: MsgData[],
  readSeq: number,
): number {
  const seqs = fetched.map((msg) => msg.seq).filter((seq) => seq > 0);
  if (!range || seqs.length === 0) return 0;
  const lowestFetched = Math.min(...seqs);
  const from = Math.max(range[0], 1, readSeq + 1);
  return Math.max(0, lowestFetched - from);
}

export function countsAsUnread(row: LocalMessage, loginUserID: string): boolean {
  return (
    row.sendID !== loginUserID &&
    row.status !== MessageStatus.Deleted &&
    row.contentType < NOTIFICATION_CONTENT_TYPE_BEGIN &&
    row.contentType !== ContentType.Typing
  );
}

function inputPlatforms(row: LocalMessage): number[] {
  try {
    const typing = JSON.parse(row.content) as { msgTips?: string };
    return typing.msgTips === "yes" ? [row.senderPlatformID] : [];
  } catch {
    return [];
  }
}

function selfAffected(tips: Record<string, unknown>, loginUserID: string): boolean {
  const lists = ["kickedUserList", "invitedUserList", "entrantUser", "quitUser"].map((key) => tips[key]);
  return lists.some((value) =>
    Array.isArray(value)
      ? value.some((member) => (member as { userID?: unknown })?.userID === loginUserID)
      : (value as { userID?: unknown } | undefined)?.userID === loginUserID,
  );
}

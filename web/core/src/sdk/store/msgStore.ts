// The message-storing component: takes the batches the syncer hands over ("newMsgCome"), one at a
// time, stores them, keeps the conversations (latest message, unread count, max seq) and announces
// what changed. Notification streams ("n_") are turned into the page's contact and group events.
import { Channel, Mutex } from "../../connection/channel.ts";
import type { Context } from "../../connection/context.ts";
import { ImError, type Result } from "../../connection/errors.ts";
import type { PullMsgs } from "../../connection/messages.ts";
import {
  conversationIDOf,
  conversationToJson,
  isNotificationConversation,
  type LocalConversation,
  SessionType,
} from "../../records/index.ts";
import { structFromLocal, type LocalMessage } from "../convert.ts";
import { noticesToAnnounce } from "../groupLife.ts";
import { WriteWindow } from "../writeWindow.ts";
import {
  collapseGapPlaceholders,
  storeConversation,
  storedRows,
  type StoredConversation,
} from "./conversationBatch.ts";
import type { Arrival, MsgStoreDeps, NewMsgCome, PulledRanges, StoreKit } from "./deps.ts";
import { noticeEvent, notifications } from "./notifications.ts";
import { detailOf } from "./tips.ts";
import { recount, type ReadFacts, type Recounted } from "./unread.ts";

export class MsgStore implements StoreKit {
  readonly channel = new Channel<NewMsgCome>(16);
  // History pulls store beside the channel's batches; one batch at a time, or a message opened by one
  // batch is opened again by the other (an encrypted one then fails) and stored locked first.
  private readonly storing = new Mutex();

  constructor(readonly deps: MsgStoreDeps) {}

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
    const known = new Map<string, Map<string, LocalMessage>>();
    const clearInEncrypted = new Map<string, ReadonlySet<string>>();
    for (const [conversationID, pulled] of conversations) {
      if (isNotificationConversation(conversationID)) continue;
      const rows = await storedRows(this, conversationID, pulled.Msgs);
      if (!rows.ok) return rows.error;
      known.set(conversationID, rows.value);
      const unseen = pulled.Msgs.filter((msg) => !rows.value.has(msg.clientMsgID));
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
        const error = await notifications(this, ctx, conversationID, pulled.Msgs);
        if (error) return error;
        continue;
      }
      if (arrival === "history") await collapseGapPlaceholders(this, ctx, conversationID, pulled.Msgs);
      const sent = await storeConversation(
        this,
        ctx,
        conversationID,
        pulled.Msgs,
        arrival,
        known.get(conversationID) ?? new Map(),
        readSeqs.get(conversationID),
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
      if (outcome.value.unreadChanged) unreadChanged = true;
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
    for (const notice of notices) noticeEvent(this, op, notice.contentType, detailOf(notice));
    return undefined;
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

  /**
   * Counts conversations again (see `recount`) between batches: a batch's announcement then never
   * follows one made with newer counts, and a count a batch changed meanwhile is announced before.
   */
  recountBetweenBatches(operationID: string, facts: Record<string, ReadFacts>): Promise<Result<Recounted[]>> {
    return this.exclusive(() => recount(this, operationID, facts));
  }

  async announceTotalUnread(operationID: string): Promise<void> {
    const total = await this.deps.db.call<number>("getTotalUnreadMsgCountDB");
    if (total.ok)
      this.deps.emitter.emit("OnTotalUnreadMessageCountChanged", String(total.value), operationID);
  }

  /** Input states by conversation and user: the platforms the user is typing on. */
  readonly inputStates = new Map<string, Map<string, number[]>>();

  typing(ctx: Context, conversationID: string, row: LocalMessage): void {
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

  /**
   * Removes every stored message of the conversation and announces the emptied conversation: nothing in
   * it is left to read.
   */
  async clearConversation(operationID: string, conversationID: string): Promise<Result<undefined>> {
    const removed = await this.deps.db.call("deleteConversationAllMessages", conversationID);
    if (!removed.ok) return removed;
    const updated = await this.deps.db.call(
      "updateConversation",
      conversationID,
      JSON.stringify({ latestMsg: "" }),
    );
    if (!updated.ok) return updated;
    const counted = await recount(this, operationID, { [conversationID]: { readAll: true } });
    if (!counted.ok) return counted;
    if (!counted.value.some((entry) => entry.changed))
      await this.announceChanged(operationID, conversationID);
    return { ok: true, value: undefined };
  }

  /**
   * A group's conversation takes the group's name and picture as the local records hold them after a
   * change of the group's info, so the list and the thread show the group as it is now.
   */
  async followGroup(operationID: string, groupID: string): Promise<void> {
    const { db, names } = this.deps;
    names.forget(groupID);
    const group = await db.find<Record<string, unknown>>("getGroupInfoByGroupID", groupID);
    if (!group.ok || !group.value) return;
    const conversationID = conversationIDOf({ sessionType: SessionType.SuperGroup, groupID });
    const conversation = await db.find<Record<string, unknown>>("getConversation", conversationID);
    if (!conversation.ok || !conversation.value) return;
    const showName = String(group.value.name ?? "") || groupID;
    const faceURL = String(group.value.faceURL ?? "");
    if (conversation.value.showName === showName && conversation.value.faceURL === faceURL) return;
    const updated = await db.call(
      "updateConversation",
      conversationID,
      JSON.stringify({ showName, faceURL }),
    );
    if (updated.ok) await this.announceChanged(operationID, conversationID);
  }

  async announceChanged(operationID: string, conversationID: string): Promise<void> {
    const found = await this.deps.db.find<Record<string, unknown>>("getConversation", conversationID);
    if (found.ok && found.value)
      this.deps.emitter.emit("OnConversationChanged", `[${conversationToJson(found.value)}]`, operationID);
  }
}

function inputPlatforms(row: LocalMessage): number[] {
  try {
    const typing = JSON.parse(row.content) as { msgTips?: string };
    return typing.msgTips === "yes" ? [row.senderPlatformID] : [];
  } catch {
    return [];
  }
}

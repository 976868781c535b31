// The message syncer: per conversation the highest seq handed over to the message-storing component
// (`syncedMaxSeqs`); it asks the server for the newest seqs, pulls the missing ranges and hands each
// pulled batch over. A range's synced seq moves only after its batch was really handed over, and
// before every normal sync the newest stored rows are checked for rows stored hidden by mistake.
// No answer can stop the sync: after an answer over the connection's limit the pulls ask for fewer
// messages, down to one, and a message that does not fit even alone is stored as a placeholder row.
import type { Clock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import { isAnswerTooLarge } from "../connection/longConn.ts";
import { MsgData, type PullMsgs } from "../connection/messages.ts";
import { decodeProto } from "../connection/protobuf.ts";
import {
  ContentType,
  directPeer,
  isNotificationConversation,
  MessageStatus,
  SessionType,
} from "../records/index.ts";
import { localFromRow } from "./convert.ts";
import type { Db } from "./db.ts";
import type { HostLog } from "./hostlog.ts";
import { conversationsWithSends, pendingSends, settleLookedAt } from "./pendingSends.ts";
import type { Arrival } from "./store/deps.ts";

/** The content of a row stored hidden while its message could not be opened yet. */
export const HIDDEN_PLACEHOLDER = JSON.stringify({ content: "🔒 Encrypted message", zqHidden: 1 });
/** The content of the row standing for a message too large for this device to ever pull. */
export const TOO_LARGE_PLACEHOLDER = JSON.stringify({
  content: "⚠️ 此消息过大，无法在本设备接收 (Too large to receive on this device)",
});

export const SYNC_MSG_NUM_AFTER_CONNECT = 1;
export const SYNC_MSG_NUM = 10;
/**
 * A sync pulls of each conversation at least its seqs above the server's read seq, this many at most: a
 * recall or a typing notice among them then counts as nothing unread, where unfetched ones count as one
 * each. Beyond it the seqs left out still count (an estimate), so a long backlog stays a light pull.
 */
export const UNREAD_TAIL_MAX = 20;
export const PULL_BATCH_COUNT = 100;
export const HAND_OVER_LIMIT_MS = 10_000;
/** Seqs below a too-large message searched for the stored message its placeholder follows in time. */
const PLACEHOLDER_NEIGHBOUR_SEQS = 50;
/** Conversations whose seqs one request reads, of the database or of the server (well inside a time limit). */
export const SEQ_READ_BATCH = 200;
// The database operation behind the page function `checkConversationNormalMsgSeq`, as a transaction names it.
const NEWEST_SEQ_OPERATION = "getConversationNormalMsgSeq";
/** The seq of a conversation's newest shown message, 0 when none (it does not fail on an empty one). */
const VISIBLE_SEQ_OPERATION = "getLatestActiveMessageSeq";

export type SeqRange = [first: number, last: number];
export type SyncRanges = Map<string, SeqRange>;

/** One pull of a sync: the ranges asked for, at most `num` messages each, and what it counts as synced. */
export interface PullStep {
  pull: SyncRanges;
  num: number;
  /** The ranges the hand-over counts and the synced seqs move to (a window's lowest part keeps its range's start). */
  counted: SyncRanges;
  /** The messages the step can answer. */
  count: number;
  /** Every range is exactly its seqs (span at most `num`). */
  exact: boolean;
}

export interface PullAnswer {
  msgs: Record<string, PullMsgs>;
  notificationMsgs: Record<string, PullMsgs>;
}

export interface SyncerDeps {
  loginUserID: string;
  db: Db;
  clock: Clock;
  log: Logger;
  hostlog: HostLog;
  /** Request 1001: the newest seq of every conversation of the user. */
  newestSeqs(ctx: Context): Promise<Result<Record<string, number>>>;
  /** Request 1006: the server's read seq of each of these conversations. */
  readSeqs?(ctx: Context, conversationIDs: string[]): Promise<Result<Record<string, number>>>;
  /** Request 1002: the messages of the ranges, at most `num` per message conversation. */
  pull(ctx: Context, ranges: SyncRanges, num: number): Promise<Result<PullAnswer>>;
  /**
   * "newMsgCome": resolves when the component took (and stored) the batch; an error otherwise. A
   * pulled batch comes with the ranges asked for, so the component can count what the pull left out.
   */
  handOver(
    ctx: Context,
    msgs: Record<string, PullMsgs>,
    arrival: Arrival,
    ranges?: SyncRanges,
  ): Promise<ImError | undefined>;
  /** The sync events of the page (start, progress, finish, failed). */
  announce?(event: string, data: string): void;
  /** Rows of these conversations were shown again: their unread counts are decided again. */
  recount?(ctx: Context, conversationIDs: string[]): Promise<void>;
}

export interface GapRepair {
  restored: number;
  keptHidden: number;
  absent: number;
}

export class MsgSyncer {
  private readonly syncedMaxSeqs = new Map<string, number>();
  // Messages one pull asks for at most: lowered after an answer over the limit, back to
  // PULL_BATCH_COUNT once a whole sync went through.
  private pullBudget = PULL_BATCH_COUNT;
  // Conversations whose range up to this newest seq came back empty (messages the user deleted on the
  // server): the synced seq stays where messages really arrived, and the range is not asked again
  // until the newest seq moves (or the next login).
  private readonly emptyUpTo = new Map<string, number>();
  // One reader of many: only the loader writes the map as a whole.
  private loading: Promise<void> | undefined;
  reinstalled = false;
  syncTimes = 0;

  constructor(private readonly deps: SyncerDeps) {}

  // -- state -------------------------------------------------------------------------------------

  /** Loads the synced seqs from the database (stored notification seqs and the stored message seqs). */
  async load(ctx: Context): Promise<void> {
    const { db } = this.deps;
    const task = (async () => {
      const notifications =
        await db.call<Array<{ conversationID: string; seq: number }>>("getNotificationAllSeqs");
      if (notifications.ok) {
        for (const entry of notifications.value)
          this.syncedMaxSeqs.set(entry.conversationID, Number(entry.seq));
      }
      const conversations = await db.call<Array<{ conversationID: string }>>("getAllConversationListToSync");
      if (conversations.ok)
        await this.loadNewestSeqs(conversations.value.map((entry) => entry.conversationID));
      const version = await db.find<{ installed?: unknown }>("getAppSDKVersion");
      this.reinstalled = !(version.ok && version.value && Boolean(version.value.installed));
      if (!notifications.ok) this.deps.log.warn(ctx.operationID, "loading notification seqs failed");
    })();
    this.loading = task;
    await task;
    this.loading = undefined;
  }

  // Each conversation's newest stored seq, many conversations to a request: one request per conversation
  // made the login of an account with a hundred conversations wait seconds on the round trips.
  private async loadNewestSeqs(conversationIDs: string[]): Promise<void> {
    const seqs = await this.seqsOf(conversationIDs, NEWEST_SEQ_OPERATION, async (conversationID) => {
      const seq = await this.deps.db.call<number>("checkConversationNormalMsgSeq", conversationID);
      return seq.ok ? seq.value : 0;
    });
    for (const [conversationID, seq] of seqs) if (seq > 0) this.syncedMaxSeqs.set(conversationID, seq);
  }

  /**
   * A seq of each conversation by a database operation, SEQ_READ_BATCH conversations to a request (one
   * transaction of reads). A batch that fails is read one conversation at a time by `one`, so one
   * unreadable table skips only itself.
   */
  private async seqsOf(
    conversationIDs: string[],
    operation: string,
    one: (conversationID: string) => Promise<number>,
  ): Promise<Map<string, number>> {
    const found = new Map<string, number>();
    for (let start = 0; start < conversationIDs.length; start += SEQ_READ_BATCH) {
      const batch = conversationIDs.slice(start, start + SEQ_READ_BATCH);
      const read = await this.deps.db.call<unknown[]>(
        "runInTransaction",
        batch.map((conversationID) => [operation, conversationID]),
      );
      for (const [index, conversationID] of batch.entries())
        found.set(conversationID, read.ok ? Number(read.value[index] ?? 0) : await one(conversationID));
    }
    return found;
  }

  syncedSeq(conversationID: string): number | undefined {
    return this.syncedMaxSeqs.get(conversationID);
  }

  setSyncedSeq(conversationID: string, seq: number): void {
    this.syncedMaxSeqs.set(conversationID, seq);
  }

  async snapshotSyncedSeqs(): Promise<Map<string, number>> {
    if (this.loading) await this.loading;
    return new Map(this.syncedMaxSeqs);
  }

  // -- events ------------------------------------------------------------------------------------

  /**
   * Connected, wake-up or an explicit sync: ask for the newest seqs and catch up. The sends listed
   * before the newest seqs are asked lie below them: their conversations are pulled whole, and a send
   * whose outcome was unknown is known once its conversation is caught up (stored as sent, or absent).
   */
  async syncNewest(ctx: Context, limit: number): Promise<ImError | undefined> {
    const pending = await pendingSends(this.deps.db);
    if (!pending.ok) {
      this.deps.log.error(ctx.operationID, "reading the sending list failed", { error: pending.error.text });
      return pending.error;
    }
    const newest = await this.deps.newestSeqs(ctx);
    if (!newest.ok) {
      this.deps.log.error(ctx.operationID, "get newest seq failed", { error: newest.error.text });
      return newest.error;
    }
    const whole = conversationsWithSends(pending.value);
    const error = await this.compareSeqsAndBatchSync(ctx, newest.value, limit, whole);
    if (error) return error;
    const unsettled = await settleLookedAt(this.deps.db, pending.value, (conversationID) =>
      this.caughtUp(conversationID, newest.value[conversationID] ?? 0),
    );
    // Left listed, they are looked for again by the next sync.
    if (unsettled)
      this.deps.log.warn(ctx.operationID, "settling sends found or absent failed", { error: unsettled.text });
    return undefined;
  }

  /** Whether every seq of the conversation up to `newest` was handed over (or came back empty). */
  private caughtUp(conversationID: string, newest: number): boolean {
    return (
      (this.syncedMaxSeqs.get(conversationID) ?? 0) >= newest || this.emptyUpTo.get(conversationID) === newest
    );
  }

  /** Messages pushed by the server: their own seqs are the newest. */
  async pushed(ctx: Context, msgs: Record<string, PullMsgs>): Promise<ImError | undefined> {
    const ranges: SyncRanges = new Map();
    for (const [conversationID, pulled] of Object.entries(msgs)) {
      const seqs = pulled.Msgs.map((msg) => msg.seq).filter((seq) => seq > 0);
      if (seqs.length === 0) continue;
      const newest = Math.max(...seqs);
      const synced = this.syncedMaxSeqs.get(conversationID) ?? 0;
      if (newest <= synced) continue;
      // Exactly the next seqs: hand over what came, without a pull.
      if (Math.min(...seqs) === synced + 1 && seqs.length === newest - synced) {
        const error = await this.deps.handOver(ctx, { [conversationID]: pulled }, "online");
        this.advance(ctx, conversationID, newest, error);
        continue;
      }
      ranges.set(conversationID, [synced + 1, newest]);
    }
    let whole = new Map<string, number>();
    if (ranges.size > 0) {
      const pending = await pendingSends(this.deps.db);
      if (!pending.ok) return pending.error;
      whole = wholeTails(conversationsWithSends(pending.value));
    }
    return this.syncAndTriggerMsgs(ctx, ranges, SYNC_MSG_NUM, "online", whole);
  }

  // -- the sync ----------------------------------------------------------------------------------

  /** `whole`: conversations pulled whole above their synced seq, whatever the limit. */
  async compareSeqsAndBatchSync(
    ctx: Context,
    newestSeqs: Record<string, number>,
    limit: number,
    whole: ReadonlySet<string> = new Set(),
  ): Promise<ImError | undefined> {
    if (this.reinstalled) return this.reinstallSync(ctx, newestSeqs, whole);
    await this.reconcileVisibleTail(ctx);
    const ranges: SyncRanges = new Map();
    for (const [conversationID, newest] of Object.entries(newestSeqs)) {
      if (this.emptyUpTo.get(conversationID) === newest) continue;
      const synced = this.syncedMaxSeqs.get(conversationID);
      if (synced !== undefined) {
        if (synced < newest) ranges.set(conversationID, [synced + 1, newest]);
      } else if (newest !== 0) {
        ranges.set(conversationID, [0, newest]);
      }
    }
    for (const [conversationID, [first, last]] of ranges)
      this.deps.hostlog("seq %s pulling %d..%d", conversationID, first, last);
    const tails = new Map([...(await this.unreadTails(ctx, ranges, limit)), ...wholeTails(whole)]);
    const error = await this.syncAndTriggerMsgs(ctx, ranges, limit, "offline", tails);
    // Only a whole sync going through makes full pulls safe again: a pushed message's small pull
    // between two failing syncs would otherwise start the shrinking over each time.
    if (!error) this.pullBudget = PULL_BATCH_COUNT;
    return error;
  }

  /**
   * The seqs above the server's read seq of each message conversation whose range is more than `limit`
   * pulls, UNREAD_TAIL_MAX at most; none known (no answer) leaves the pull at `limit`.
   */
  private async unreadTails(ctx: Context, ranges: SyncRanges, limit: number): Promise<Map<string, number>> {
    const tails = new Map<string, number>();
    if (!this.deps.readSeqs) return tails;
    const ids = [...ranges]
      .filter(([id, [first, last]]) => !isNotificationConversation(id) && last - first + 1 > limit)
      .map(([id]) => id);
    for (let start = 0; start < ids.length; start += SEQ_READ_BATCH) {
      const answer = await this.deps.readSeqs(ctx, ids.slice(start, start + SEQ_READ_BATCH));
      if (!answer.ok) {
        this.deps.log.warn(ctx.operationID, "read seqs unavailable, pulling the newest only", {
          error: answer.error.text,
        });
        return tails;
      }
      for (const [id, readSeq] of Object.entries(answer.value)) {
        const range = ranges.get(id);
        if (!range) continue;
        const unread = range[1] - Math.max(range[0] - 1, Number(readSeq));
        if (unread > limit) tails.set(id, Math.min(unread, UNREAD_TAIL_MAX));
      }
    }
    return tails;
  }

  async syncAndTriggerMsgs(
    ctx: Context,
    ranges: SyncRanges,
    limit: number,
    arrival: Arrival = "offline",
    tails: ReadonlyMap<string, number> = new Map(),
  ): Promise<ImError | undefined> {
    if (ranges.size === 0) {
      this.deps.log.debug(ctx.operationID, "nothing to sync");
      return undefined;
    }
    this.syncTimes += 1;
    // A notification stream answers its whole range; a message conversation at most `limit`, or its
    // unread tail when that is longer.
    const size = (conversationID: string, span: number) =>
      isNotificationConversation(conversationID)
        ? span
        : Math.min(Math.max(limit, tails.get(conversationID) ?? 0), span);
    for (const step of pullSteps(ranges, limit, size, this.pullBudget)) {
      const error = await this.pullAndAdvance(ctx, step, arrival);
      if (error) return error;
    }
    return undefined;
  }

  /** A pull whose answer keeps only the messages asked for: a server cannot slip in others. */
  async pullAsked(ctx: Context, ranges: SyncRanges, num: number): Promise<Result<PullAnswer>> {
    const answer = await this.deps.pull(ctx, ranges, num);
    if (!answer.ok) return answer;
    const { kept, dropped } = keepAsked(answer.value, ranges);
    if (dropped > 0)
      this.deps.log.warn(ctx.operationID, "pull answer held messages not asked for, dropped", { dropped });
    return { ok: true, value: kept };
  }

  private async pullAndAdvance(ctx: Context, step: PullStep, arrival: Arrival): Promise<ImError | undefined> {
    const answer = await this.pullAsked(ctx, step.pull, step.num);
    if (answer.ok) {
      await this.advanceIfDelivered(ctx, step.counted, answer.value, arrival);
      return undefined;
    }
    this.deps.log.error(ctx.operationID, "syncMsgFromServer error", { error: answer.error.text });
    if (!isAnswerTooLarge(answer.error)) return answer.error;
    const [only] = step.pull;
    if (step.exact && step.pull.size === 1 && only && only[1][0] === only[1][1]) {
      await this.placeholder(ctx, only[0], only[1][1], step.counted, arrival);
      return undefined;
    }
    // The connection dropped the answer; the next sync (once it is back) asks for fewer, below a full
    // batch even when the pull was larger (a notification stream's range is pulled whole).
    this.pullBudget = Math.max(1, Math.floor(Math.min(step.count, PULL_BATCH_COUNT) / 2));
    this.deps.log.warn(ctx.operationID, "pull answer over the limit, pulling fewer messages", {
      asked: step.count,
      next: this.pullBudget,
    });
    return answer.error;
  }

  /**
   * Older messages of one conversation for a page of history, stored by `store`. An answer over the
   * limit is pulled again in halves, down to single seqs, and a seq too large alone gets the
   * placeholder row, so the page shows every other message. Answers whether nothing is older.
   */
  async pullHistory(
    ctx: Context,
    conversationID: string,
    range: SeqRange,
    store: (msgs: Record<string, PullMsgs>) => Promise<ImError | undefined>,
  ): Promise<Result<boolean>> {
    const pieces: SeqRange[] = [range];
    const received: MsgData[] = [];
    const tooLarge: number[] = [];
    let lowestEnds = false;
    while (pieces.length > 0) {
      const [first, last] = pieces.shift() as SeqRange;
      const answer = await this.pullAsked(ctx, new Map([[conversationID, [first, last]]]), last - first + 1);
      if (!answer.ok) {
        if (!isAnswerTooLarge(answer.error)) return answer;
        if (first < last) {
          const middle = Math.floor((first + last) / 2);
          pieces.unshift([first, middle], [middle + 1, last]);
          continue;
        }
        this.deps.log.warn(ctx.operationID, "message too large to pull, kept as a placeholder", {
          conversationID,
          seq: first,
        });
        tooLarge.push(first);
        lowestEnds ||= first === range[0];
        continue;
      }
      const pulled = { ...answer.value.msgs, ...answer.value.notificationMsgs };
      received.push(...(pulled[conversationID]?.Msgs ?? []));
      if (first === range[0]) lowestEnds = pulled[conversationID]?.isEnd === true;
      const error = await store(pulled);
      if (error) return { ok: false, error };
    }
    if (tooLarge.length > 0) {
      // Each placeholder sits in time just before the next message that came, so it shows in its place.
      const rows = tooLarge.map((seq) => {
        const next = received.filter((msg) => msg.seq > seq).sort((a, b) => a.seq - b.seq)[0];
        const sendTime = next ? next.sendTime - 1 : this.deps.clock.now();
        return tooLargeRow(conversationID, seq, this.deps.loginUserID, sendTime);
      });
      const error = await store({ [conversationID]: { Msgs: rows, isEnd: lowestEnds, endSeq: range[0] } });
      if (error) return { ok: false, error };
    }
    return { ok: true, value: lowestEnds && range[0] <= 1 };
  }

  // A single message over the limit can never be pulled: a row that says so takes its seq, so the
  // conversation goes on after it (a notice of a notification stream is only skipped).
  private async placeholder(
    ctx: Context,
    conversationID: string,
    seq: number,
    counted: SyncRanges,
    arrival: Arrival,
  ): Promise<void> {
    const { db, log } = this.deps;
    const last = counted.get(conversationID)?.[1] ?? seq;
    log.warn(ctx.operationID, "message too large to pull, kept as a placeholder", { conversationID, seq });
    if (isNotificationConversation(conversationID)) {
      const saved = await db.call("setNotificationSeq", conversationID, seq);
      this.advance(ctx, conversationID, last, saved.ok ? undefined : saved.error);
      return;
    }
    const sendTime = await this.timeAfterStoredBelow(ctx, conversationID, seq);
    const msg = tooLargeRow(conversationID, seq, this.deps.loginUserID, sendTime);
    const pulled = { [conversationID]: { Msgs: [msg], isEnd: true, endSeq: seq } };
    this.advance(ctx, conversationID, last, await this.deps.handOver(ctx, pulled, arrival, counted));
  }

  /**
   * The time a placeholder at `seq` takes so the thread (ordered by time) shows it in its place: just
   * after the newest stored message below it. A sync pulls oldest first, so that one is stored by now;
   * with none near it (or none readable) the placeholder takes the present time.
   */
  private async timeAfterStoredBelow(ctx: Context, conversationID: string, seq: number): Promise<number> {
    const first = Math.max(1, seq - PLACEHOLDER_NEIGHBOUR_SEQS);
    const below = Array.from({ length: seq - first }, (_, index) => first + index);
    const rows = await this.deps.db.call<Record<string, unknown>[]>(
      "getMessagesBySeqs",
      conversationID,
      JSON.stringify(below),
    );
    if (!rows.ok) {
      this.deps.log.warn(ctx.operationID, "placeholder: reading the messages before it", {
        conversationID,
        error: rows.error.text,
      });
      return this.deps.clock.now();
    }
    const before = rows.value.map(localFromRow).sort((a, b) => b.seq - a.seq)[0];
    return before ? before.sendTime + 1 : this.deps.clock.now();
  }

  /**
   * Hands the answer over and moves each conversation's synced seq to the highest seq that arrived (never
   * to the end of the range asked, which the server's own newest seq set: a wrong one would pass over
   * every real message below it).
   */
  async advanceIfDelivered(ctx: Context, set: SyncRanges, answer: PullAnswer, arrival: Arrival = "offline") {
    const messages = await this.deps.handOver(ctx, answer.msgs, arrival, set);
    const notifications = await this.deps.handOver(ctx, answer.notificationMsgs, arrival, set);
    for (const [conversationID, [, last]] of set) {
      const received = [
        ...(answer.msgs[conversationID]?.Msgs ?? []),
        ...(answer.notificationMsgs[conversationID]?.Msgs ?? []),
      ].reduce((highest, msg) => Math.max(highest, msg.seq), 0);
      if (received === 0) {
        this.emptyUpTo.set(conversationID, last);
        continue;
      }
      this.emptyUpTo.delete(conversationID);
      this.advance(
        ctx,
        conversationID,
        Math.min(last, received),
        isNotificationConversation(conversationID) ? notifications : messages,
      );
    }
  }

  private advance(ctx: Context, conversationID: string, last: number, error: ImError | undefined): void {
    if (error) {
      this.deps.hostlog(
        "seq %s NOT advanced past %d: hand-off failed (%v)",
        conversationID,
        last,
        error.text,
      );
      this.deps.log.warn(ctx.operationID, "hand-off failed, range stays unsynced", { conversationID, last });
      return;
    }
    this.syncedMaxSeqs.set(conversationID, last);
  }

  // The first sync of an empty database: notification streams are taken as read up to their newest
  // seq (old notices describe a past this device never saw), and only the latest messages of every
  // conversation are fetched to rebuild the conversation list.
  private async reinstallSync(
    ctx: Context,
    newestSeqs: Record<string, number>,
    whole: ReadonlySet<string>,
  ): Promise<ImError | undefined> {
    const { db, log } = this.deps;
    const notificationSeqs: Array<{ conversationID: string; seq: number }> = [];
    const ranges: SyncRanges = new Map();
    for (const [conversationID, newest] of Object.entries(newestSeqs)) {
      if (isNotificationConversation(conversationID)) {
        if (newest !== 0) {
          this.syncedMaxSeqs.set(conversationID, newest);
          notificationSeqs.push({ conversationID, seq: newest });
        }
        continue;
      }
      const synced = this.syncedMaxSeqs.get(conversationID);
      if (synced !== undefined && synced < newest) ranges.set(conversationID, [synced + 1, newest]);
      else if (synced === undefined) ranges.set(conversationID, [0, newest]);
    }
    if (notificationSeqs.length > 0) {
      const saved = await db.call("batchInsertNotificationSeq", JSON.stringify(notificationSeqs));
      if (!saved.ok)
        log.error(ctx.operationID, "BatchInsertNotificationSeq err", { error: saved.error.text });
    }
    const total = ranges.size;
    let done = 0;
    const size = (id: string, span: number) => (whole.has(id) ? span : Math.min(SYNC_MSG_NUM, span));
    for (const step of pullSteps(ranges, SYNC_MSG_NUM, size, this.pullBudget)) {
      const error = await this.pullAndAdvance(ctx, step, "history");
      // A conversation is done once the step holding the top of its range is through.
      done += [...step.counted].filter(([id, [, last]]) => ranges.get(id)?.[1] === last).length;
      this.deps.announce?.(
        "OnSyncServerProgress",
        String(total === 0 ? 100 : Math.floor((done * 100) / total)),
      );
      if (error) return error;
    }
    const marked = await db.call(
      "setAppSDKVersion",
      JSON.stringify({ version: "zelquin-core", installed: true }),
    );
    if (!marked.ok)
      log.warn(ctx.operationID, "marking the database installed failed", { error: marked.error.text });
    this.reinstalled = false;
    this.pullBudget = PULL_BATCH_COUNT;
    return undefined;
  }

  // -- reconciliation ----------------------------------------------------------------------------

  async reconcileVisibleTail(ctx: Context): Promise<void> {
    const { db, log } = this.deps;
    const held = [...(await this.snapshotSyncedSeqs())].filter(
      ([conversationID, seq]) => !isNotificationConversation(conversationID) && seq > 0,
    );
    const unreadable = -1;
    const visibleSeqs = await this.seqsOf(
      held.map(([conversationID]) => conversationID),
      VISIBLE_SEQ_OPERATION,
      async (conversationID) => {
        const visible = await this.newestVisibleSeq(conversationID);
        if (visible.ok) return visible.value;
        log.warn(ctx.operationID, "reconcile: newest visible seq", {
          conversationID,
          error: visible.error.text,
        });
        return unreadable;
      },
    );
    const restored: string[] = [];
    for (const [conversationID, heldSeq] of held) {
      const visible = visibleSeqs.get(conversationID) ?? unreadable;
      if (visible === unreadable || heldSeq <= visible) continue;
      const window = gapWindow(visible, heldSeq);
      const seqs = Array.from({ length: window[1] - window[0] + 1 }, (_, index) => window[0] + index);
      const rows = await db.call<Record<string, unknown>[]>(
        "getMessagesBySeqs",
        conversationID,
        JSON.stringify(seqs),
      );
      if (!rows.ok) {
        log.warn(ctx.operationID, "reconcile: reading the gap", { conversationID, error: rows.error.text });
        continue;
      }
      const repair = await this.repairGap(ctx, conversationID, seqs, rows.value);
      if (repair.restored > 0) {
        this.deps.hostlog(
          "reconcile %s visible=%d held=%d gap=%d restored=%d hidden-by-design=%d absent=%d",
          conversationID,
          visible,
          heldSeq,
          seqs.length,
          repair.restored,
          repair.keptHidden,
          repair.absent,
        );
        log.info(ctx.operationID, "reconcile restored messages that were stored but could not be shown", {
          conversationID,
          restored: repair.restored,
        });
        restored.push(conversationID);
      }
    }
    if (restored.length > 0) await this.deps.recount?.(ctx, restored);
  }

  /** The seq of the newest stored row that is shown (0 when there is none). */
  async newestVisibleSeq(conversationID: string): Promise<Result<number>> {
    const latest = await this.deps.db.find<Record<string, unknown>>(
      "getLatestActiveMessage",
      conversationID,
      false,
    );
    if (!latest.ok) return latest;
    return { ok: true, value: latest.value ? Number(latest.value.seq ?? 0) : 0 };
  }

  async repairGap(
    ctx: Context,
    conversationID: string,
    window: number[],
    rows: Record<string, unknown>[],
  ): Promise<GapRepair> {
    const bySeq = new Map(rows.map((row) => [Number(row.seq), localFromRow(row)]));
    const repair: GapRepair = { restored: 0, keptHidden: 0, absent: 0 };
    for (const seq of window) {
      const row = bySeq.get(seq);
      if (!row) {
        repair.absent += 1;
        continue;
      }
      if (row.status !== MessageStatus.Deleted) continue;
      if (row.content !== HIDDEN_PLACEHOLDER) {
        repair.keptHidden += 1;
        continue;
      }
      const updated = await this.deps.db.call("updateColumnsMessage", conversationID, row.clientMsgID, {
        status: MessageStatus.Sent,
      });
      if (updated.ok) repair.restored += 1;
      else
        this.deps.log.warn(ctx.operationID, "reconcile: restoring a hidden row", {
          conversationID,
          clientMsgID: row.clientMsgID,
          seq,
        });
    }
    return repair;
  }
}

/** Pulls asking for every seq of these conversations' ranges, as unread tails without end. */
const wholeTails = (whole: ReadonlySet<string>) =>
  new Map([...whole].map((conversationID) => [conversationID, Infinity]));

/**
 * The part of a pull's answer that was asked for: conversations asked, messages inside their range
 * (a range from 0 means from the first seq); `dropped` counts the rest.
 */
export function keepAsked(answer: PullAnswer, ranges: SyncRanges): { kept: PullAnswer; dropped: number } {
  let dropped = 0;
  const keep = (found: Record<string, PullMsgs>) => {
    const kept: Record<string, PullMsgs> = {};
    for (const [conversationID, pulled] of Object.entries(found)) {
      const range = ranges.get(conversationID);
      const msgs = range
        ? pulled.Msgs.filter((msg) => msg.seq >= Math.max(range[0], 1) && msg.seq <= range[1])
        : [];
      dropped += pulled.Msgs.length - msgs.length;
      if (range) kept[conversationID] = { ...pulled, Msgs: msgs };
    }
    return kept;
  };
  return { kept: { msgs: keep(answer.msgs), notificationMsgs: keep(answer.notificationMsgs) }, dropped };
}

/** Cuts the ranges into pulls of about PULL_BATCH_COUNT messages, by what each range answers. */
function* pullBatches(
  ranges: SyncRanges,
  size: (conversationID: string, span: number) => number,
): Generator<{ set: SyncRanges; count: number }> {
  let set: SyncRanges = new Map();
  let count = 0;
  for (const [conversationID, range] of ranges) {
    set.set(conversationID, range);
    count += size(conversationID, range[1] - range[0] + 1);
    if (count >= PULL_BATCH_COUNT) {
      yield { set, count };
      set = new Map();
      count = 0;
    }
  }
  if (set.size > 0) yield { set, count };
}

/**
 * The pulls of a sync. With the full budget they are the batches of about PULL_BATCH_COUNT messages,
 * `limit` per message conversation or its unread tail when longer; a pull then asks for as many as its
 * largest message conversation answers, and one that answers fewer asks for just its newest seqs,
 * counted from its range's start. With a smaller budget (an answer was over the limit) each range's
 * wanted seqs (the newest `size` of a message conversation, all of a notification stream) are cut
 * into exact windows, oldest first, and each pull asks for at most `budget` seqs; a range's lowest
 * window keeps the range's start in what it counts, so the seqs below it still count as unread.
 */
export function* pullSteps(
  ranges: SyncRanges,
  limit: number,
  size: (conversationID: string, span: number) => number,
  budget: number,
): Generator<PullStep> {
  if (budget >= PULL_BATCH_COUNT) {
    for (const { set, count } of pullBatches(ranges, size)) {
      const answers = ([id, [first, last]]: [string, SeqRange]) => size(id, last - first + 1);
      const num = Math.max(limit, ...[...set].filter(([id]) => !isNotificationConversation(id)).map(answers));
      const pull: SyncRanges = new Map();
      for (const entry of set) {
        const [id, [first, last]] = entry;
        const wanted = answers(entry);
        pull.set(id, wanted < Math.min(num, last - first + 1) ? [last - wanted + 1, last] : [first, last]);
      }
      yield { pull, num, counted: set, count, exact: false };
    }
    return;
  }
  let step: PullStep = { pull: new Map(), num: budget, counted: new Map(), count: 0, exact: true };
  for (const [conversationID, [first, last]] of ranges) {
    const wanted = size(conversationID, last - first + 1);
    const low = Math.max(first, 1, last - wanted + 1);
    for (let start = low; start <= last; start += budget) {
      const end = Math.min(start + budget - 1, last);
      // One window of a conversation per pull (the request holds one range per conversation).
      if (step.count + end - start + 1 > budget || step.pull.has(conversationID)) {
        yield step;
        step = { pull: new Map(), num: budget, counted: new Map(), count: 0, exact: true };
      }
      step.pull.set(conversationID, [start, end]);
      step.counted.set(conversationID, [start === low ? first : start, end]);
      step.count += end - start + 1;
    }
  }
  if (step.pull.size > 0) yield step;
}

/** The row standing for the message at `seq` that was too large to pull (sender and time unknown). */
export function tooLargeRow(conversationID: string, seq: number, loginUserID: string, now: number): MsgData {
  const peer = directPeer(conversationID, loginUserID);
  const group = conversationID.startsWith("sg_")
    ? { sessionType: SessionType.SuperGroup, groupID: conversationID.slice(3) }
    : { sessionType: SessionType.Group, groupID: conversationID.slice(conversationID.indexOf("_") + 1) };
  const parties = peer
    ? { sessionType: SessionType.Single, sendID: peer, recvID: loginUserID }
    : { ...group, sendID: "" };
  const empty = decodeProto(MsgData, new Uint8Array()) as { ok: true; value: MsgData };
  return {
    ...empty.value,
    ...parties,
    clientMsgID: `too-large-${seq}`,
    msgFrom: 100,
    contentType: ContentType.Text,
    content: new TextEncoder().encode(TOO_LARGE_PLACEHOLDER),
    seq,
    sendTime: now,
    createTime: now,
    status: MessageStatus.Sent,
  };
}

/** The seqs examined below the held seq: 50 when nothing is shown, 500 otherwise, never at or below the shown one. */
export function gapWindow(visible: number, held: number): SeqRange {
  let start = visible === 0 ? held - 49 : held - 499;
  if (start <= visible) start = visible + 1;
  return [Math.max(start, 1), held];
}

// The IM server's state, in memory: users' IM extras, friends, groups, conversations and the message
// log of every conversation with its sequence numbers.
import { randomUUID } from "node:crypto";
import type { MsgData, PullMsgs } from "../../../core/src/connection/messages.ts";
import type { DevUser } from "../server.ts";

export type Json = Record<string, unknown>;

export interface UserInfo {
  userID: string;
  nickname: string;
  faceURL: string;
  ex: string;
  createTime: number;
  appMangerLevel: number;
  globalRecvMsgOpt: number;
}

export interface ConversationRecord {
  ownerUserID: string;
  conversationID: string;
  recvMsgOpt: number;
  conversationType: number;
  userID: string;
  groupID: string;
  isPinned: boolean;
  attachedInfo: string;
  isPrivateChat: boolean;
  groupAtType: number;
  ex: string;
  burnDuration: number;
  minSeq: number;
  maxSeq: number;
  msgDestructTime: number;
  latestMsgDestructTime: number;
  isMsgDestruct: boolean;
}

export const SessionSingle = 1;
export const SessionGroup = 3;
export const SessionNotification = 4;

export const singleConversationID = (a: string, b: string) => `si_${[a, b].sort().join("_")}`;
export const groupConversationID = (groupID: string) => `sg_${groupID}`;

// A versioned list for incremental sync: every change bumps the version.
export class Versions {
  readonly versionID = randomUUID();
  private readonly counters = new Map<string, number>();

  bump(key: string): number {
    const next = (this.counters.get(key) ?? 0) + 1;
    this.counters.set(key, next);
    return next;
  }

  get(key: string): number {
    return this.counters.get(key) ?? 0;
  }
}

/** What one user may read of a conversation: up to which seq, and which seqs. */
export interface ReaderView {
  maxSeq: number;
  mayRead(seq: number): boolean;
}

interface ConversationLog {
  msgs: MsgData[]; // index = seq - 1
  minSeq: number;
  receivers: ReadonlySet<string>[]; // who each message was sent to, by the same index
}

/** The inner map of `key`, made empty on first use. */
export function mapOf<K, V>(table: Map<string, Map<K, V>>, key: string): Map<K, V> {
  let map = table.get(key);
  if (!map) table.set(key, (map = new Map()));
  return map;
}

const key = (owner: string, conversationID: string) => `${owner}\u0000${conversationID}`;

export class ImState {
  readonly users = new Map<string, UserInfo>();
  readonly versions = new Versions();
  // Conversations per owner.
  readonly conversations = new Map<string, Map<string, ConversationRecord>>();
  private readonly logs = new Map<string, ConversationLog>();
  private readonly hasRead = new Map<string, number>();
  // Per owner and conversation: seqs hidden by a delete, and the lowest seq left after a clear.
  private readonly hidden = new Map<string, Set<number>>();
  private readonly ownMinSeq = new Map<string, number>();
  // Client message id → the conversations holding a message of that id.
  private readonly holders = new Map<string, Map<string, number>>();
  // Per owner and conversation: the last seq sent to the owner.
  private readonly lastReceived = new Map<string, number>();

  constructor(devUsers: Map<string, DevUser>) {
    for (const user of devUsers.values()) this.addUser(user.userID, user.nickname, user.faceURL);
  }

  addUser(userID: string, nickname = userID, faceURL = ""): UserInfo {
    const existing = this.users.get(userID);
    if (existing) return existing;
    const info: UserInfo = {
      userID,
      nickname,
      faceURL,
      ex: "",
      createTime: Date.now(),
      appMangerLevel: 1,
      globalRecvMsgOpt: 0,
    };
    this.users.set(userID, info);
    return info;
  }

  user(userID: string): UserInfo {
    return this.users.get(userID) ?? this.addUser(userID);
  }

  // -- conversations ---------------------------------------------------------------------------

  conversationsOf(owner: string): Map<string, ConversationRecord> {
    return mapOf(this.conversations, owner);
  }

  ensureConversation(owner: string, conversationID: string, msg?: MsgData): ConversationRecord {
    const map = this.conversationsOf(owner);
    let record = map.get(conversationID);
    if (!record) {
      const single = msg?.sessionType === SessionSingle;
      record = {
        ownerUserID: owner,
        conversationID,
        recvMsgOpt: 0,
        conversationType: msg?.sessionType ?? SessionSingle,
        userID: single ? (msg.sendID === owner ? msg.recvID : msg.sendID) : "",
        groupID: msg?.groupID ?? "",
        isPinned: false,
        attachedInfo: "",
        isPrivateChat: false,
        groupAtType: 0,
        ex: "",
        burnDuration: 0,
        minSeq: 0,
        maxSeq: 0,
        msgDestructTime: 0,
        latestMsgDestructTime: 0,
        isMsgDestruct: false,
      };
      map.set(conversationID, record);
      this.versions.bump(`conversation:${owner}`);
    }
    return record;
  }

  // -- messages --------------------------------------------------------------------------------

  private log(conversationID: string): ConversationLog {
    let log = this.logs.get(conversationID);
    if (!log) {
      log = { msgs: [], minSeq: 0, receivers: [] };
      this.logs.set(conversationID, log);
    }
    return log;
  }

  // Appends the message, giving it the next seq of its conversation and the server's ids and times.
  append(conversationID: string, msg: MsgData, owners: string[]): MsgData {
    const log = this.log(conversationID);
    const now = Date.now();
    const stored: MsgData = {
      ...msg,
      serverMsgID: msg.serverMsgID || randomUUID().replaceAll("-", ""),
      clientMsgID: msg.clientMsgID || randomUUID().replaceAll("-", ""),
      seq: log.msgs.length + 1,
      sendTime: msg.sendTime || now,
      createTime: msg.createTime || now,
      status: 2,
    };
    log.msgs.push(stored);
    // Messages sent to the same people share one set: a group's messages between two changes of members.
    const receivers = new Set(owners);
    const last = log.receivers[log.receivers.length - 1];
    const same = last !== undefined && last.size === receivers.size && owners.every((id) => last.has(id));
    log.receivers.push(same ? last : receivers);
    mapOf(this.holders, stored.clientMsgID).set(conversationID, stored.seq);
    if (log.minSeq === 0) log.minSeq = 1;
    for (const owner of owners) {
      const record = this.ensureConversation(owner, conversationID, stored);
      record.maxSeq = stored.seq;
      this.lastReceived.set(key(owner, conversationID), stored.seq);
    }
    return stored;
  }

  /** Whether the message at `seq` was sent to the user. */
  sentTo(userID: string, conversationID: string, seq: number): boolean {
    return this.logs.get(conversationID)?.receivers[seq - 1]?.has(userID) ?? false;
  }

  /** The last seq of the conversation sent to the user; 0 when none was. */
  lastSentTo(userID: string, conversationID: string): number {
    return this.lastReceived.get(key(userID, conversationID)) ?? 0;
  }

  /** The seq of the message with this client id in the conversation; 0 when there is none. */
  seqOf(conversationID: string, clientMsgID: string): number {
    return this.holders.get(clientMsgID)?.get(conversationID) ?? 0;
  }

  /** Whether any conversation holds a message with this client id. */
  holds(clientMsgID: string): boolean {
    return this.holders.has(clientMsgID);
  }

  /** Every message the server holds for the conversation, as stored (tests look at what travels). */
  stored(conversationID: string): readonly MsgData[] {
    return this.logs.get(conversationID)?.msgs ?? [];
  }

  maxSeq(conversationID: string): number {
    return this.logs.get(conversationID)?.msgs.length ?? 0;
  }

  minSeq(owner: string, conversationID: string): number {
    const log = this.logs.get(conversationID);
    if (!log || log.msgs.length === 0) return 0;
    return Math.max(log.minSeq, this.ownMinSeq.get(key(owner, conversationID)) ?? 0);
  }

  message(owner: string, conversationID: string, seq: number): MsgData | undefined {
    const msg = this.logs.get(conversationID)?.msgs[seq - 1];
    if (!msg || seq < this.minSeq(owner, conversationID)) return undefined;
    if (this.hidden.get(key(owner, conversationID))?.has(seq)) return undefined;
    return msg;
  }

  // The user's conversations with messages: own records plus notification streams they received.
  seqConversations(owner: string): string[] {
    return [...this.conversationsOf(owner).keys()].filter((id) => this.maxSeq(id) > 0);
  }

  pullRange(
    owner: string,
    conversationID: string,
    begin: number,
    end: number,
    num: number,
    desc: boolean,
    view: ReaderView = { maxSeq: this.maxSeq(conversationID), mayRead: () => true },
  ): PullMsgs {
    const low = Math.max(begin, this.minSeq(owner, conversationID), 1);
    const high = Math.min(end, view.maxSeq);
    const msgs: MsgData[] = [];
    const limit = num > 0 ? num : Number.POSITIVE_INFINITY;
    if (desc) {
      for (let seq = high; seq >= low && msgs.length < limit; seq--)
        if (view.mayRead(seq)) this.collect(owner, conversationID, seq, msgs);
      msgs.reverse();
    } else {
      for (let seq = low; seq <= high && msgs.length < limit; seq++)
        if (view.mayRead(seq)) this.collect(owner, conversationID, seq, msgs);
    }
    const first = msgs[0]?.seq ?? 0;
    const last = msgs[msgs.length - 1]?.seq ?? 0;
    const isEnd = desc ? first <= low : last >= high;
    return { Msgs: msgs, isEnd: msgs.length === 0 || isEnd, endSeq: desc ? first : last };
  }

  private collect(owner: string, conversationID: string, seq: number, into: MsgData[]): void {
    const msg = this.message(owner, conversationID, seq);
    if (msg) into.push(msg);
  }

  hasReadSeq(owner: string, conversationID: string): number {
    return this.hasRead.get(key(owner, conversationID)) ?? 0;
  }

  setHasReadSeq(owner: string, conversationID: string, seq: number): number {
    const value = Math.min(
      Math.max(seq, this.hasReadSeq(owner, conversationID)),
      this.maxSeq(conversationID),
    );
    this.hasRead.set(key(owner, conversationID), value);
    return value;
  }

  hide(owner: string, conversationID: string, seqs: number[]): void {
    const k = key(owner, conversationID);
    const set = this.hidden.get(k) ?? new Set<number>();
    for (const seq of seqs) set.add(seq);
    this.hidden.set(k, set);
  }

  clear(owner: string, conversationID: string): void {
    this.ownMinSeq.set(key(owner, conversationID), this.maxSeq(conversationID) + 1);
  }
}

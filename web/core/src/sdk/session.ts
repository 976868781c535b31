// Login and logout: the login lock orders them and the status; the login generation lets a newer
// login (or a logout) win over an older login still building its components.
import { createApiPost, type ApiPost } from "../connection/api.ts";
import { Mutex } from "../connection/channel.ts";
import type { Clock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import { ImError, type Result } from "../connection/errors.ts";
import type { ConnListener, OnlineStatusSink, PushSink } from "../connection/events.ts";
import {
  WsGetConvMaxReadSeq,
  WsGetNewestSeq,
  WsLogoutMsg,
  WsPullMsgBySeqList,
  type FrameCompression,
} from "../connection/frames.ts";
import { isAnswerTooLarge, LongConnection, newOperationID, type Timing } from "../connection/longConn.ts";
import {
  DelUserPushTokenReq,
  Empty,
  GetConversationsHasReadAndMaxSeqReq,
  GetConversationsHasReadAndMaxSeqResp,
  GetMaxSeqReq,
  GetMaxSeqResp,
  PullMessageBySeqsReq,
  PullMessageBySeqsResp,
  PullOrderDesc,
  type PullMsgs,
} from "../connection/messages.ts";
import type { WebSocketFactory } from "../connection/socket.ts";
import { tokenErrorReaction } from "../connection/tokenReaction.ts";
import type { DatabaseCall, Timers } from "../database/invoke.ts";
import type { IMConfig } from "./config.ts";
import { Db } from "./db.ts";
import { Emitter } from "./emitter.ts";
import { internal, loginRepeat, loginSuperseded } from "./errors.ts";
import type { HostLog } from "./hostlog.ts";
import { GroupSync } from "./groupSync.ts";
import type { EncryptionSeam, MessageHooks } from "./hooks.ts";
import type { CoreLog } from "./log.ts";
import { failUnfinishedSends } from "./messaging.ts";
import { recountEvery } from "./store/unread.ts";
import type { Arrival, PulledRanges } from "./store/deps.ts";
import { MsgStore } from "./store/msgStore.ts";
import { serverNames, type Names } from "./names.ts";
import { Uploader } from "./upload.ts";
import { HAND_OVER_LIMIT_MS, MsgSyncer, SYNC_MSG_NUM, SYNC_MSG_NUM_AFTER_CONNECT } from "./syncer.ts";

export const LoginStatus = { LoggedOut: 1, LoggingIn: 2, LoggedIn: 3 } as const;
export const SOCKET_CLOSE_OPERATION = "js sdk socket close";
export const LOGOUT_REQUEST_LIMIT_MS = 20_000;

export interface CoreDeps<E extends EncryptionSeam = EncryptionSeam> {
  clock: Clock;
  openSocket: WebSocketFactory;
  databaseCall: DatabaseCall;
  timers: Timers;
  log: CoreLog;
  hostlog: HostLog;
  hooks: MessageHooks;
  fetch?: typeof fetch;
  connTiming?: Partial<Timing>;
  compression?: FrameCompression;
  handOverLimitMs?: number;
  // How long an upload's part may move nothing before it fails.
  partStallMs?: number;
  // The encryption side: started after every successful login, closed at logout.
  encryption?: E;
}

/** What one login built: everything the exports use while logged in. */
export interface Session {
  userID: string;
  token: string;
  config: IMConfig;
  ctx: Context;
  cancel: () => void;
  api: ApiPost;
  conn: LongConnection;
  db: Db;
  store: MsgStore;
  syncer: MsgSyncer;
  names: Names;
  emitter: Emitter;
  uploader: Uploader;
  // The joined groups and their members in the local tables.
  groups: GroupSync;
  deps: CoreDeps;
  newOperationID: () => string;
  // The syncer's single task, started with the login's components.
  runSyncer: () => Promise<void>;
  // Pulls a range of older messages into the table (answers whether the server has nothing older).
  pullHistory: (ctx: Context, conversationID: string, range: [number, number]) => Promise<Result<boolean>>;
  // Asks the syncer for a sync (after a send: the server keeps the seq of our own message to itself).
  requestSync: () => void;
  // Resolves once a sync begun on a live link after this call has ended, answered or failed (one is
  // asked for when the link is up; the reconnect brings its own), or when the context or the session
  // ends.
  syncEnded: (ctx: Context) => Promise<void>;
  // Tells the listener each time the sync of a new connect has answered (the link is back); answers
  // the unsubscribe.
  onLinkBack: (listener: () => void) => () => void;
}

type SyncEvent =
  | { kind: "connected"; connect: number }
  | { kind: "push"; msgs: Record<string, PullMsgs> }
  | { kind: "sync" };

export class ImCore<E extends EncryptionSeam = EncryptionSeam> {
  readonly emitter: Emitter;
  readonly db: Db;
  private readonly lock = new Mutex();
  private status: number = LoginStatus.LoggedOut;
  private generation = 0;
  private latestLogin = 0;
  private config: IMConfig | undefined;
  private current: Session | undefined;

  constructor(readonly deps: CoreDeps<E>) {
    this.emitter = new Emitter(deps.log);
    this.db = new Db(deps.databaseCall, deps.timers);
  }

  get loginStatus(): number {
    return this.status;
  }

  get session(): Session | undefined {
    return this.status === LoginStatus.LoggedIn ? this.current : undefined;
  }

  configure(config: IMConfig | undefined): void {
    this.config = config;
    if (config) {
      this.deps.log.configure({ level: config.logLevel, standardOutput: config.isLogStandardOutput });
    }
  }

  async login(ctx: Context, userID: string, token: string): Promise<Result<undefined>> {
    const { log } = this.deps;
    let generation: number;
    const config = this.config;
    {
      const release = await this.lock.lock();
      try {
        if (this.status === LoginStatus.LoggedIn) return { ok: false, error: loginRepeat() };
        if (!config) return { ok: false, error: internal("initSDK must succeed before login") };
        this.status = LoginStatus.LoggingIn;
        generation = ++this.generation;
        this.latestLogin = generation;
      } finally {
        release();
      }
    }

    const [loginCtx, cancel] = Context.background(ctx.operationID).withCancel();
    const opened = await this.db.call("initDB", userID, config.dataDir);
    let built: Session | undefined;
    if (opened.ok) built = this.build(loginCtx, cancel, userID, token, config);
    if (built) {
      const failed = await failUnfinishedSends(built);
      if (!failed.ok)
        log.warn(ctx.operationID, "marking unfinished sends failed", { error: failed.error.text });
      else if (failed.value > 0)
        log.info(ctx.operationID, "unfinished sends marked failed", { count: failed.value });
      const counted = await recountEvery(built.db, userID);
      const putRight = counted.ok ? counted.value.filter((entry) => entry.changed) : [];
      if (!counted.ok)
        log.warn(ctx.operationID, "counting unread messages failed", { error: counted.error.text });
      else if (putRight.length > 0)
        log.info(ctx.operationID, "unread counts put right from the stored messages", {
          conversations: putRight.map((entry) => entry.conversationID),
        });
      // The page hears the total the account opens with, whatever it heard of the one before.
      await built.store.announceTotalUnread(ctx.operationID);
      await built.syncer.load(ctx);
    }

    const release = await this.lock.lock();
    try {
      if (this.generation !== generation || ctx.done) {
        log.warn(ctx.operationID, "login superseded, discarding what it built");
        cancel();
        // A newer login opens (and owns) the one database; only a login nobody replaced closes it.
        if (this.latestLogin === generation) {
          if (opened.ok) {
            const closed = await this.db.call("close");
            if (!closed.ok)
              log.warn(ctx.operationID, "closing the database failed", { error: closed.error.text });
          }
          this.status = LoginStatus.LoggedOut;
        }
        return { ok: false, error: loginSuperseded() };
      }
      if (!opened.ok || !built) {
        cancel();
        this.status = LoginStatus.LoggedOut;
        return { ok: false, error: opened.ok ? internal("login failed") : opened.error };
      }
      this.start(built);
      this.deps.encryption?.start(built);
      this.current = built;
      this.status = LoginStatus.LoggedIn;
      log.info(ctx.operationID, "login success", { userID });
      return { ok: true, value: undefined };
    } finally {
      release();
    }
  }

  async logout(ctx: Context, tokenFlag = false): Promise<Result<undefined>> {
    const { log } = this.deps;
    const session = this.current;
    const wasStatus = this.status;
    if (
      !tokenFlag &&
      ctx.operationID !== SOCKET_CLOSE_OPERATION &&
      wasStatus !== LoginStatus.LoggingIn &&
      session
    ) {
      const [limited, cancel] = ctx.withTimeout(this.deps.clock, LOGOUT_REQUEST_LIMIT_MS);
      const answer = await session.conn.SendReqWaitResp(
        limited,
        DelUserPushTokenReq,
        { userID: session.userID, platformID: session.config.platformID },
        WsLogoutMsg,
        Empty,
      );
      cancel();
      if (!answer.ok)
        log.warn(ctx.operationID, "TriggerCmdLogout server recycle resources failed...", {
          error: answer.error.text,
        });
    }
    const release = await this.lock.lock();
    try {
      this.generation += 1;
      const status = this.status;
      if (session) {
        session.cancel();
        if (!(await session.conn.Stop()))
          log.warn(ctx.operationID, "long connection pumps still running after logout");
      }
      await this.deps.encryption?.signOut();
      if (status === LoginStatus.LoggedIn) {
        const closed = await this.db.call("close");
        if (!closed.ok)
          log.warn(ctx.operationID, "TriggerCmdLogout db recycle resources failed...", {
            error: closed.error.text,
          });
      }
      this.current = undefined;
      this.status = LoginStatus.LoggedOut;
      log.info(ctx.operationID, "TriggerCmdLogout client success...", { isTokenValid: !tokenFlag });
      return { ok: true, value: undefined };
    } finally {
      release();
    }
  }

  private build(ctx: Context, cancel: () => void, userID: string, token: string, config: IMConfig): Session {
    const { deps, emitter, db } = this;
    const operationID = () => newOperationID(deps.clock);
    const listener: ConnListener = {
      OnConnecting: () => emitter.emit("OnConnecting"),
      OnConnectSuccess: () => emitter.emit("OnConnectSuccess"),
      OnConnectFailed: (errCode, errMsg) => emitter.emit("OnConnectFailed", undefined, "", errCode, errMsg),
      OnKickedOffline: () => emitter.emit("OnKickedOffline"),
      OnUserTokenExpired: () => emitter.emit("OnUserTokenExpired"),
      OnUserTokenInvalid: (errMsg) => emitter.emit("OnUserTokenInvalid", errMsg),
    };
    // The token errors log out without the 2003 request (the server no longer accepts the token).
    const reaction = tokenErrorReaction(listener, deps.log, (op) => {
      if (this.current === session) void this.logout(Context.background(op), true);
    });
    const api = createApiPost({
      apiAddr: config.apiAddr,
      token: () => token,
      clock: deps.clock,
      log: deps.log,
      tokenErrorReaction: reaction,
      ...(deps.fetch ? { fetch: deps.fetch } : {}),
    });
    const events: SyncEvent[] = [];
    let wake: (() => void) | undefined;
    const post = (event: SyncEvent) => {
      events.push(event);
      wake?.();
    };
    // Connects counted, and the last whose sync has answered: the link is back once it has.
    let connects = 0;
    let connectsSynced = 0;
    const linkBackListeners = new Set<() => void>();
    // Syncs begun on a live link, counted: a send tried again waits for one begun after it asked, which
    // may find the first attempt stored on the server after all. Each such sync's end is told here.
    let syncsBegun = 0;
    const syncWaiters = new Set<(sync: number) => void>();
    const pushSink: PushSink = {
      connected: () => post({ kind: "connected", connect: ++connects }),
      pushMessages: (push) => {
        post({ kind: "push", msgs: { ...push.msgs, ...push.notificationMsgs } });
        return undefined;
      },
    };
    const onlineStatus: OnlineStatusSink = {
      subscribedUserIDs: () => [],
      statusChanged: (tips) => {
        for (const subscriber of tips.subscribers)
          emitter.emit("OnUserStatusChanged", JSON.stringify(subscriber));
        return undefined;
      },
      disconnected: () => {},
    };
    const conn = new LongConnection({
      config: { wsAddr: config.wsAddr, userID, token, platformID: config.platformID },
      clock: deps.clock,
      openSocket: deps.openSocket,
      log: deps.log,
      listener,
      tokenErrorReaction: reaction,
      pushSink,
      onlineStatus,
      ...(deps.connTiming ? { timing: deps.connTiming } : {}),
      ...(deps.compression ? { compression: deps.compression } : {}),
    });
    const names = serverNames(api, operationID);
    const pull = (reqCtx: Context, ranges: Map<string, readonly [number, number]>, num: number) => {
      const seqRanges = [...ranges].map(([conversationID, [begin, end]]) => ({
        conversationID,
        begin,
        end,
        num,
      }));
      return conn.SendReqWaitResp(
        reqCtx,
        PullMessageBySeqsReq,
        { userID, seqRanges, order: PullOrderDesc },
        WsPullMsgBySeqList,
        PullMessageBySeqsResp,
      );
    };
    const readSeqs = async (
      reqCtx: Context,
      conversationIDs: string[],
    ): Promise<Result<Record<string, number>>> => {
      const answer = await conn.SendReqWaitResp(
        reqCtx,
        GetConversationsHasReadAndMaxSeqReq,
        { userID, conversationIDs, returnPinned: false },
        WsGetConvMaxReadSeq,
        GetConversationsHasReadAndMaxSeqResp,
      );
      if (!answer.ok) return answer;
      const seqs = Object.entries(answer.value.seqs).map(([id, seq]) => [id, Number(seq.hasReadSeq)]);
      return { ok: true, value: Object.fromEntries(seqs) };
    };
    const groups = new GroupSync({ api, db, clock: deps.clock, log: deps.log, loginUserID: userID });
    const store = new MsgStore({
      db,
      emitter,
      log: deps.log,
      clock: deps.clock,
      hooks: deps.hooks,
      names,
      loginUserID: userID,
      groupChanged: (groupID) =>
        void groups.sync(ctx, groupID).then((error) => {
          if (!error && groupID) return store.followGroup(ctx.operationID, groupID);
        }),
      readSeqs,
    });
    const handOver = (
      handCtx: Context,
      msgs: Record<string, PullMsgs>,
      arrival: Arrival,
      ranges?: PulledRanges,
    ) =>
      handOverTo(
        store,
        deps.clock,
        handCtx,
        msgs,
        arrival,
        deps.handOverLimitMs ?? HAND_OVER_LIMIT_MS,
        ranges,
      );
    const syncer = new MsgSyncer({
      loginUserID: userID,
      db,
      clock: deps.clock,
      log: deps.log,
      hostlog: deps.hostlog,
      newestSeqs: async (reqCtx) => {
        const answer = await conn.SendReqWaitResp(
          reqCtx,
          GetMaxSeqReq,
          { userID },
          WsGetNewestSeq,
          GetMaxSeqResp,
        );
        return answer.ok ? { ok: true, value: answer.value.maxSeqs } : answer;
      },
      readSeqs,
      pull,
      handOver,
      announce: (event, data) => emitter.emit(event, data),
      recount: async (countCtx, conversationIDs) =>
        void (await store.recountBetweenBatches(
          countCtx.operationID,
          Object.fromEntries(conversationIDs.map((id) => [id, {}])),
        )),
    });
    const uploader = new Uploader({
      api,
      db,
      clock: deps.clock,
      log: deps.log,
      loginUserID: userID,
      ...(deps.fetch ? { fetch: deps.fetch } : {}),
      ...(deps.partStallMs ? { stallMs: deps.partStallMs } : {}),
    });
    // Checked when the configuration was given.
    uploader.SetProxy(config.objectProxy);
    const session: Session = {
      userID,
      token,
      config,
      ctx,
      cancel,
      api,
      conn,
      db,
      store,
      syncer,
      names,
      emitter,
      uploader,
      groups,
      deps,
      newOperationID: operationID,
      // The syncer's single task: events one after another.
      runSyncer: async () => {
        while (!ctx.done) {
          const event = events.shift();
          if (!event) {
            let unsubscribe = () => {};
            await new Promise<void>((resolve) => {
              wake = resolve;
              unsubscribe = ctx.onDone(() => resolve());
            });
            unsubscribe();
            wake = undefined;
            continue;
          }
          const op = newOperationID(deps.clock);
          const [eventCtx, release] = ctx.withOperationID(op);
          // An answer over the limit no longer costs the connection, so nothing else would start the
          // next sync: it follows at once, pulling less.
          if (event.kind === "push") {
            const error = await syncer.pushed(eventCtx, event.msgs);
            if (error && isAnswerTooLarge(error)) post({ kind: "sync" });
            release();
            continue;
          }
          const reinstalled = syncer.reinstalled;
          emitter.emit("OnSyncServerStart", String(reinstalled), op);
          const limit = event.kind === "connected" ? SYNC_MSG_NUM_AFTER_CONNECT : SYNC_MSG_NUM;
          // The connect this sync answers for: its own, or the one it starts on (none while the link is down).
          const forConnect = event.kind === "connected" ? event.connect : conn.IsConnected() ? connects : 0;
          // Counted when it starts on a live link (one begun while the link is down fails as it starts).
          const sync = conn.IsConnected() ? ++syncsBegun : 0;
          const error = await syncer.syncNewest(eventCtx, limit);
          const again = error !== undefined && isAnswerTooLarge(error);
          if (error) {
            emitter.emit("OnSyncServerFailed", String(reinstalled), op);
            if (again) post(event);
          } else {
            emitter.emit("OnSyncServerProgress", "100", op);
            emitter.emit("OnSyncServerFinish", String(reinstalled), op);
          }
          // The first sync of the latest connect to answer: the link is back.
          if (!error && forConnect > 0 && forConnect === connects && connectsSynced !== forConnect) {
            connectsSynced = forConnect;
            for (const listener of [...linkBackListeners]) listener();
          }
          // It decides the sends waiting for it, unless it is run again at once.
          if (sync > 0 && !again) for (const waiter of [...syncWaiters]) waiter(sync);
          release();
        }
      },
      pullHistory: (pullCtx, conversationID, range) =>
        syncer.pullHistory(pullCtx, conversationID, range, (msgs) => store.store(pullCtx, msgs, "history")),
      requestSync: () => {
        if (!events.some((event) => event.kind === "sync")) post({ kind: "sync" });
      },
      syncEnded: async (waitCtx) => {
        const asked = syncsBegun;
        let end!: () => void;
        const ended = new Promise<void>((resolve) => (end = resolve));
        const waiter = (sync: number) => {
          if (sync > asked) end();
        };
        syncWaiters.add(waiter);
        const unsubscribe = [waitCtx.onDone(end), ctx.onDone(end)];
        if (conn.IsConnected()) session.requestSync();
        await ended;
        for (const stop of unsubscribe) stop();
        syncWaiters.delete(waiter);
      },
      onLinkBack: (listener) => {
        linkBackListeners.add(listener);
        return () => linkBackListeners.delete(listener);
      },
    };
    return session;
  }

  private start(session: Session): void {
    void session.store.run(session.ctx);
    void session.runSyncer();
    void session.groups.sync(session.ctx);
    session.conn.Run(session.ctx);
  }
}

/** Puts the batch on the component's channel and waits until it was stored, at most `limitMs`. */
export async function handOverTo(
  store: MsgStore,
  clock: Clock,
  ctx: Context,
  msgs: Record<string, PullMsgs>,
  arrival: Arrival,
  limitMs: number,
  ranges?: PulledRanges,
): Promise<ImError | undefined> {
  if (Object.keys(msgs).length === 0) return undefined;
  const [limited, cancel] = ctx.withTimeout(clock, limitMs);
  try {
    let done!: (error: ImError | undefined) => void;
    const stored = new Promise<ImError | undefined>((resolve) => (done = resolve));
    const sent = await store.channel.send({ msgs, arrival, done, ...(ranges ? { ranges } : {}) }, limited);
    if (sent === "closed") return ImError.plain("conversation channel closed");
    if (sent !== "sent") return ImError.plain("hand-over timed out");
    const outcome = await Promise.race([
      stored,
      new Promise<ImError>((resolve) => limited.onDone(() => resolve(ImError.plain("hand-over timed out")))),
    ]);
    return outcome;
  } finally {
    cancel();
  }
}

// The long connection to the IM server: one WebSocket carrying requests that wait for an answer and
// the server's pushes. Three tasks run per login: the reader (connects, reconnects, routes incoming
// frames), the writer (drains the outgoing queue) and the heartbeat. The page's WebSocket writes no
// ping frames, so a connection is known to be alive only by what arrives on it: after a quiet heartbeat
// period the heartbeat asks the server for the newest seqs, and a request left unanswered within the
// request limit (that one or any other) drops the connection, which the reader then opens again.
import { ReconnectPauses } from "./backoff.ts";
import { Channel, Mutex } from "./channel.ts";
import type { Clock, Timer } from "./clock.ts";
import { Context, untilDone } from "./context.ts";
import {
  coreError,
  ErrArgs,
  ErrCtxDeadline,
  ErrMsgBinaryDecoding,
  ErrMsgDecompression,
  ErrMsgTypeNotSupport,
  ErrNetwork,
  ErrNetworkTimeout,
  ErrTokenKicked,
  fail,
  ImError,
  ok,
  type Result,
} from "./errors.ts";
import type { ConnListener, Logger, OnlineStatusSink, PushSink, TokenErrorReaction } from "./events.ts";
import {
  decodeFrame,
  encodeFrame,
  INFLATE_LIMIT_EXCEEDED,
  GeneralWsReq,
  type FrameCompression,
  GeneralWsResp,
  WsKickOnlineMsg,
  WsPullMsg,
  WsGetNewestSeq,
  WsPullMsgBySeqList,
  WsPushMsg,
  WsSendMsg,
  WsSendSignalMsg,
  WsSubUserOnlineStatus,
} from "./frames.ts";
import {
  GetMaxSeqReq,
  GetMaxSeqResp,
  PushMessages,
  SubUserOnlineStatus,
  SubUserOnlineStatusTips,
} from "./messages.ts";
import { decodeProto, encodeProto, type MessageType } from "./protobuf.ts";
import { openSocket, READ_LIMIT_EXCEEDED, type SocketSession, type WebSocketFactory } from "./socket.ts";

export const StatusClosed = 2;
export const StatusConnecting = 3;
export const StatusConnected = 4;

export interface Timing {
  requestLimitMs: number;
  answerWaitMs: number;
  handOverMs: number;
  sendRetryPauseMs: number;
  sendRetries: number;
  openLimitMs: number;
  // How long the server may take to give the opening answer once the socket is open.
  openAnswerLimitMs: number;
  // A connection quiet this long is asked for an answer.
  heartbeatMs: number;
  stopWaitMs: number;
  reconnectPausesMs: readonly number[];
  // How long a connection must stay up to count as good (see ReconnectPauses).
  settleMs: number;
  readLimitBytes: number;
  // The limit for the answer to a pull the core asked for.
  answerLimitBytes: number;
  // How far one frame may inflate: a little above the largest answer, so that a frame of a megabyte
  // that inflates to a gigabyte (a compression bomb) is stopped before it costs more than that.
  inflateLimitBytes: number;
  queueSize: number;
}

export const defaultTiming: Timing = {
  requestLimitMs: 10_000,
  answerWaitMs: 10_000,
  handOverMs: 1_000,
  sendRetryPauseMs: 1_000,
  sendRetries: 300,
  openLimitMs: 60_000,
  openAnswerLimitMs: 10_000,
  heartbeatMs: 24_000,
  stopWaitMs: 2_000,
  reconnectPausesMs: [1_000, 2_000, 3_000, 5_000],
  settleMs: 24_000,
  readLimitBytes: 1_048_576,
  // Four times the read limit: room for a pull of several messages at the largest size the server
  // accepts (512 KiB) in one answer, while decoding one frame stays a few tens of megabytes at most.
  // A pull whose answer is larger fails as too large and the syncer pulls less.
  answerLimitBytes: 4 * 1_048_576,
  inflateLimitBytes: 5 * 1_048_576,
  queueSize: 10,
};

export interface LongConnConfig {
  wsAddr: string;
  userID: string;
  token: string;
  platformID: number;
}

export interface LongConnDeps {
  config: LongConnConfig;
  clock: Clock;
  openSocket: WebSocketFactory;
  log: Logger;
  listener: ConnListener;
  tokenErrorReaction: TokenErrorReaction;
  pushSink: PushSink;
  onlineStatus: OnlineStatusSink;
  timing?: Partial<Timing>;
  compression?: FrameCompression;
  // An unsigned 32-bit random number for waiter keys.
  randomU32?: () => number;
}

interface Entry {
  ctx: Context;
  req: GeneralWsReq;
  answer: Channel<GeneralWsResp>;
}

interface Waiter {
  req: GeneralWsReq;
  channel: Channel<GeneralWsResp>;
  // The socket the request went out on.
  session?: SocketSession;
}

type ConnectOutcome = "connected" | "retry" | "stop";
type ReadOutcome = "reconnect" | "pause" | { stop: ImError | string };

const isSendIdentifier = (identifier: number) => identifier === WsSendMsg || identifier === WsSendSignalMsg;
// Requests whose answers may exceed the read limit, up to the answer limit.
const isPullIdentifier = (identifier: number) =>
  identifier === WsPullMsgBySeqList || identifier === WsPullMsg;

/** Whether a pull failed because its answer was over the limit (a smaller pull may pass). */
export const isAnswerTooLarge = (error: ImError) => error.msg === READ_LIMIT_EXCEEDED;

export function defaultRandomU32(): number {
  return crypto.getRandomValues(new Uint32Array(1))[0] as number;
}

let operationCounter = 0n;
// Operation ids: nanoseconds since 1970 as decimal text (ms × 10^6, the rest kept unique in-process).
export function newOperationID(clock: Clock): string {
  operationCounter = (operationCounter + 1n) % 1_000_000n;
  return (BigInt(clock.now()) * 1_000_000n + operationCounter).toString();
}

// Sleeps unless one of the contexts ends first; answers the context that ended.
export async function pauseUnless(
  clock: Clock,
  ms: number,
  ...contexts: Context[]
): Promise<Context | undefined> {
  const [timer, cancel] = Context.background().withTimeout(clock, ms);
  const waited = await untilDone(new Promise<never>(() => {}), timer, ...contexts);
  cancel();
  return "ended" in waited && waited.ended !== timer ? waited.ended : undefined;
}

export class LongConnection {
  private readonly timing: Timing;
  private readonly queue: Channel<Entry>;
  private readonly waiters = new Map<string, Waiter>();
  private readonly writeMutex = new Mutex();
  private readonly wakeUp = new Channel<true>(1);
  // Fires a heartbeat period after the last thing heard on the connection.
  private readonly quiet = new Channel<true>(1);
  private quietTimer: Timer | undefined;
  private status = 0;
  private session: SocketSession | undefined;
  private background = false;
  private readonly pauses: ReconnectPauses;
  private connNum = 0;
  private coreCtx: Context | undefined;
  private runningTasks = 0;
  private tasksEnded: Array<() => void> = [];
  private recordedError = "";

  constructor(private readonly deps: LongConnDeps) {
    this.timing = { ...defaultTiming, ...deps.timing };
    this.pauses = new ReconnectPauses(this.timing.reconnectPausesMs, this.timing.settleMs);
    this.queue = new Channel<Entry>(this.timing.queueSize);
  }

  // -- state -----------------------------------------------------------------------------------

  GetConnectionStatus(): number {
    return this.status;
  }

  IsConnected(): boolean {
    return this.status === StatusConnected;
  }

  /** How long a send waits for its link before it fails: every write try and the pauses between. */
  get sendWaitMs(): number {
    return this.timing.sendRetries * this.timing.sendRetryPauseMs;
  }

  SetBackground(isBackground: boolean): void {
    this.background = isBackground;
  }

  GetBackground(): boolean {
    return this.background;
  }

  // -- lifecycle -------------------------------------------------------------------------------

  Run(ctx: Context): void {
    this.coreCtx = ctx;
    const tasks = [this.readPump(ctx), this.writePump(ctx), this.heartbeat(ctx)];
    this.runningTasks += tasks.length;
    for (const task of tasks) {
      void task.finally(() => {
        this.runningTasks -= 1;
        if (this.runningTasks === 0) for (const notify of this.tasksEnded.splice(0)) notify();
      });
    }
  }

  // Closes the connection at logout; true when the three tasks ended in time.
  async Stop(): Promise<boolean> {
    if (this.status !== StatusClosed && this.session) this.session.close();
    this.status = StatusClosed;
    this.quietTimer?.cancel();
    this.failWaiters("conn has closed");
    if (this.runningTasks === 0) return true;
    const ended = new Promise<void>((resolve) => this.tasksEnded.push(resolve));
    const [limit, cancel] = Context.background().withTimeout(this.deps.clock, this.timing.stopWaitMs);
    const waited = await untilDone(ended, limit);
    cancel();
    return "value" in waited;
  }

  // A network change: drop the connection (the reader reconnects) and end a reconnect pause at once.
  Close(ctx: Context): void {
    if (this.status === StatusConnected) {
      this.deps.log.info(ctx.operationID, "network change conn close");
      this.recordedError = "closed by client network change";
      this.closeConn(ctx.operationID);
    } else {
      this.deps.log.info(ctx.operationID, "conn already closed");
    }
    this.wakeUp.trySend(true);
  }

  // -- requests --------------------------------------------------------------------------------

  async SendReqWaitResp<Req, Resp>(
    ctx: Context,
    requestType: MessageType<Req>,
    request: Partial<Req>,
    identifier: number,
    answerType: MessageType<Resp>,
  ): Promise<Result<Resp>> {
    let data: Uint8Array;
    try {
      data = encodeProto(requestType, request);
    } catch (error) {
      return fail(coreError(ErrArgs, String(error)));
    }
    const [reqCtx, cancel] = isSendIdentifier(identifier)
      ? [ctx, () => {}]
      : ctx.withTimeout(this.deps.clock, this.timing.requestLimitMs);
    try {
      const entry: Entry = {
        ctx: reqCtx,
        req: {
          ReqIdentifier: identifier,
          Token: "",
          SendID: this.deps.config.userID,
          OperationID: ctx.operationID,
          MsgIncr: "",
          Data: data,
        },
        answer: new Channel<GeneralWsResp>(1),
      };
      const core = this.coreCtx;
      if (!core || core.done) return fail(ImError.plain("long connection is closed"));
      const queued = await this.queue.send(entry, reqCtx, core);
      if (queued === "closed") return fail(ImError.plain("long connection is closed"));
      if (typeof queued === "object") {
        return fail(
          queued.ended === reqCtx ? coreError(ErrCtxDeadline) : ImError.plain("long connection is closed"),
        );
      }
      this.deps.log.debug(ctx.operationID, "send message to send channel success", {
        reqIdentifier: identifier,
      });

      const received = await entry.answer.receive(reqCtx);
      if ("closed" in received) return fail(ImError.plain("response channel closed"));
      if ("ended" in received) return fail(coreError(ctx.done ? ErrCtxDeadline : ErrNetworkTimeout));
      const answer = received.value;
      if (answer.ErrCode !== 0) return fail(new ImError(answer.ErrCode, answer.ErrMsg));
      const decoded = decodeProto(answerType, answer.Data);
      return decoded.ok ? ok(decoded.value) : fail(coreError(ErrArgs, decoded.error));
    } finally {
      cancel();
    }
  }

  // -- writer ----------------------------------------------------------------------------------

  private async writePump(ctx: Context): Promise<void> {
    for (;;) {
      const next = await this.queue.receive(ctx);
      if ("ended" in next) {
        this.recordedError = `context ${next.ended.err ?? "canceled"}`;
        return;
      }
      if ("closed" in next) {
        this.session?.close();
        this.recordedError = "send channel closed";
        return;
      }
      const entry = next.value;
      const { ReqIdentifier: reqIdentifier, OperationID: operationID, SendID: sendID } = entry.req;
      if (entry.ctx.done) {
        this.deps.log.info(operationID, "writePump drops a request its caller gave up on", {
          reqIdentifier,
          operationID,
        });
        continue;
      }
      this.deps.log.debug(operationID, "writePump recv message", { reqIdentifier, operationID, sendID });
      const written = await this.writeWithRetries(ctx, entry);
      if (!written.ok) {
        this.waiters.delete(entry.req.MsgIncr);
        void this.handOver(entry, failureRecord(entry.req, written.error));
        continue;
      }
      void this.answerWait(entry, written.value);
    }
  }

  private newKey(): string {
    for (;;) {
      const nanos = BigInt(this.deps.clock.now()) * 1_000_000n;
      const random = BigInt((this.deps.randomU32 ?? defaultRandomU32)());
      const key = `${this.deps.config.userID}_${nanos + random}`;
      if (!this.waiters.has(key)) return key;
    }
  }

  private async writeWithRetries(core: Context, entry: Entry): Promise<Result<Waiter>> {
    const key = this.newKey();
    entry.req.MsgIncr = key;
    const waiter: Waiter = { req: entry.req, channel: new Channel<GeneralWsResp>(1) };
    this.waiters.set(key, waiter);
    const isSend = isSendIdentifier(entry.req.ReqIdentifier);
    if (!this.IsConnected() && !isSend) return fail(coreError(ErrNetwork, "connection closed,conning..."));
    const frame = await encodeFrame(GeneralWsReq, entry.req, this.deps.compression);
    for (let attempt = 0; attempt < this.timing.sendRetries; attempt++) {
      // A caller that gave up must never see its request written later.
      if (entry.ctx.done) return fail(coreError(ErrCtxDeadline));
      const error = await this.writeBinary(frame);
      if (!error) {
        waiter.session = this.session;
        return ok(waiter);
      }
      this.deps.log.error(entry.req.OperationID, "send binary message error", {
        reqIdentifier: entry.req.ReqIdentifier,
        msgIncr: key,
        error: error.text,
      });
      this.recordedError = error.text;
      this.closeConn(entry.req.OperationID);
      if (!isSend) return fail(coreError(ErrNetwork, "connection closed,conning..."));
      const ended = await pauseUnless(this.deps.clock, this.timing.sendRetryPauseMs, core, entry.ctx);
      if (ended === core) return fail(ImError.plain("conn has closed"));
    }
    return fail(coreError(ErrNetwork, "send binary message error"));
  }

  private async writeBinary(frame: Uint8Array): Promise<ImError | undefined> {
    const release = await this.writeMutex.lock();
    try {
      if (this.status !== StatusConnected || !this.session) {
        return coreError(ErrNetwork, "connection closed,re conning...");
      }
      const error = this.session.send(frame);
      return error === undefined ? undefined : ImError.plain(error);
    } finally {
      release();
    }
  }

  private async answerWait(entry: Entry, waiter: Waiter): Promise<void> {
    const key = entry.req.MsgIncr;
    const [limit, cancel] = Context.background().withTimeout(this.deps.clock, this.timing.answerWaitMs);
    const received = await waiter.channel.receive(limit);
    cancel();
    if ("value" in received) await this.handOver(entry, received.value);
    else if ("closed" in received)
      await this.handOver(entry, failureRecord(entry.req, ImError.plain("conn has closed")));
    else {
      // Nothing came back in time: the connection is taken for dead (a network that lost it carries
      // nothing and tells nobody, and an answer stuck half-way holds up everything behind it).
      if (waiter.session && waiter.session === this.session) {
        this.deps.log.warn(entry.req.OperationID, "no answer within the limit, dropping the connection", {
          reqIdentifier: entry.req.ReqIdentifier,
        });
        this.recordedError = "no answer within the limit";
        this.closeConn(entry.req.OperationID);
      }
      await this.handOver(entry, failureRecord(entry.req, coreError(ErrNetworkTimeout)));
    }
    this.waiters.delete(key);
  }

  private async handOver(entry: Entry, record: GeneralWsResp): Promise<void> {
    const [limit, cancel] = Context.background().withTimeout(this.deps.clock, this.timing.handOverMs);
    const sent = await entry.answer.send(record, limit);
    cancel();
    if (sent !== "sent") {
      this.deps.log.warn(entry.req.OperationID, "answer waiter failed", {
        error: "send cmd timeout",
        wsResp: describe(record),
      });
    }
  }

  // Fails the waiting requests: pulls with `pullText`, the others with `text` (left waiting without one).
  private failWaiters(text: string | undefined, pullText = text): void {
    for (const waiter of this.waiters.values()) {
      const failure = isPullIdentifier(waiter.req.ReqIdentifier) ? pullText : text;
      if (failure !== undefined) waiter.channel.trySend(failureRecord(waiter.req, ImError.plain(failure)));
    }
  }

  // -- reader ----------------------------------------------------------------------------------

  private async readPump(ctx: Context): Promise<void> {
    let finalError: string = "";
    while (!ctx.done) {
      const operationID = newOperationID(this.deps.clock);
      // The attempt's context is released afterwards, so reconnects leave nothing on the login's.
      const [attempt, release] = ctx.withOperationID(operationID);
      const outcome = await this.reConn(attempt);
      release();
      if (outcome === "stop") break;
      if (outcome === "retry") {
        this.deps.log.warn(operationID, "reConn", { error: this.recordedError });
        if (!(await this.pause(ctx, this.pauses.next()))) break;
        continue;
      }
      const session = this.session;
      if (!session) continue;
      const read = await this.readSession(ctx, session);
      if (typeof read === "object") {
        finalError = typeof read.stop === "string" ? read.stop : read.stop.text;
        break;
      }
      const delay = this.pauses.broke(this.deps.clock.now(), read === "pause");
      if (delay > 0 && !(await this.pause(ctx, delay))) break;
    }
    this.closeConn("");
    this.deps.log.info("", "readPump closed", { error: finalError || this.recordedError });
  }

  // Waits out a reconnect pause (a wake-up ends it); false when the core's context ended meanwhile.
  private async pause(ctx: Context, delay: number): Promise<boolean> {
    const [timer, cancel] = Context.background().withTimeout(this.deps.clock, delay);
    const woken = await this.wakeUp.receive(timer, ctx);
    cancel();
    if ("value" in woken) this.pauses.reset();
    return !ctx.done;
  }

  private async readSession(ctx: Context, session: SocketSession): Promise<ReadOutcome> {
    for (;;) {
      const next = await session.incoming.receive(ctx);
      if ("ended" in next) return { stop: `context ${ctx.err ?? "canceled"}` };
      if ("value" in next && next.value.kind !== "error") this.heard();
      const event = "closed" in next ? ({ kind: "error", error: "connection closed" } as const) : next.value;
      const operationID = newOperationID(this.deps.clock);
      // Whatever ends this socket, the reader stays for the rest of the login: only a kick-off or
      // the end of the login stops it.
      switch (event.kind) {
        case "error":
          return this.readFailed(operationID, event.error);
        case "oversize":
          // A message over the answer limit is not read at all. While pulls wait it is taken for the
          // answer of one of them: they are told it was too large (they ask for less) and the
          // connection stays, its frames intact. Otherwise it is a read error.
          if (!this.waitingForPull()) return this.readFailed(operationID, READ_LIMIT_EXCEEDED);
          this.deps.log.warn(operationID, "answer over the limit dropped, the waiting pulls ask for less");
          this.failWaiters(undefined, READ_LIMIT_EXCEEDED);
          continue;
        case "text":
          this.deps.log.warn(operationID, "not support message protocol");
          this.recordedError = "not support message protocol";
          this.dropSession(operationID);
          return "pause";
        case "closeMessage":
          this.deps.log.warn(operationID, "client actively close the connection", { code: event.code });
          this.recordedError = "client actively close the connection";
          this.dropSession(operationID);
          return "pause";
        case "binary": {
          const oversize = event.data.byteLength > this.timing.readLimitBytes;
          // Only the answer to a waiting pull may be larger; anything else over the limit is a read error.
          if (oversize && !this.waitingForPull()) return this.readFailed(operationID, READ_LIMIT_EXCEEDED);
          const error = await this.handleMessage(operationID, event.data, oversize);
          if (error === READ_LIMIT_EXCEEDED) return this.readFailed(operationID, READ_LIMIT_EXCEEDED);
          if (!error) continue;
          if (error.code === ErrTokenKicked) return { stop: error };
          this.deps.log.warn(operationID, "incoming frame refused, reconnecting", {
            error: error.toString(),
          });
          this.recordedError = error.toString();
          // A frame inflating past the bound may have been a pull's answer: the pull asks for less.
          const tooLarge = error.code === ErrMsgDecompression && error.detail === INFLATE_LIMIT_EXCEEDED;
          this.dropSession(operationID, tooLarge && this.waitingForPull() ? READ_LIMIT_EXCEEDED : undefined);
          return "pause";
        }
      }
    }
  }

  private readFailed(operationID: string, error: string): ReadOutcome {
    this.deps.log.warn(operationID, "readMessage err", { error });
    this.recordedError = error;
    this.dropSession(operationID);
    return "reconnect";
  }

  private dropSession(operationID: string, pullFailure?: string): void {
    this.closeConn(operationID, pullFailure);
    this.deps.onlineStatus.disconnected();
  }

  private waitingForPull(): boolean {
    for (const waiter of this.waiters.values()) if (isPullIdentifier(waiter.req.ReqIdentifier)) return true;
    return false;
  }

  private async handleMessage(
    operationID: string,
    data: Uint8Array,
    oversize = false,
  ): Promise<ImError | typeof READ_LIMIT_EXCEEDED | undefined> {
    const frame = await decodeFrame(
      GeneralWsResp,
      data,
      this.deps.compression,
      this.timing.inflateLimitBytes,
    );
    if (!frame.ok) {
      if ("decompress" in frame) {
        this.deps.log.error(operationID, "DeCompress failed", { error: frame.error });
        return coreError(ErrMsgDecompression, frame.error);
      }
      this.deps.log.error(operationID, "decodeBinaryWs err", { error: frame.error });
      return coreError(ErrMsgBinaryDecoding, frame.error);
    }
    const resp = frame.value;
    this.deps.log.debug(resp.OperationID, "recv msg", {
      errCode: resp.ErrCode,
      errMsg: resp.ErrMsg,
      reqIdentifier: resp.ReqIdentifier,
    });
    const id = resp.ReqIdentifier;
    const waiter = this.waiters.get(resp.MsgIncr);
    if (oversize && !(isPullIdentifier(id) && waiter?.req.ReqIdentifier === id)) return READ_LIMIT_EXCEEDED;
    if ((id >= 1001 && id <= 1007) || id === 2003 || id === 2004) {
      const error = this.notifyResp(resp);
      if (error) this.deps.log.warn(resp.OperationID, "notifyResp failed", { error, msgIncr: resp.MsgIncr });
      return undefined;
    }
    switch (id) {
      case WsPushMsg: {
        const push = decodeProto(PushMessages, resp.Data);
        const error = push.ok ? this.deps.pushSink.pushMessages(push.value) : ImError.plain(push.error);
        if (error) this.deps.log.warn(resp.OperationID, "doWSPushMsg failed", { error: error.text });
        return undefined;
      }
      case WsKickOnlineMsg: {
        this.deps.log.warn(resp.OperationID, "socket receive client kicked offline");
        const error = coreError(ErrTokenKicked, "socket receive client kicked offline");
        this.deps.tokenErrorReaction(resp.OperationID, error);
        return error;
      }
      case WsSubUserOnlineStatus: {
        const tips = decodeProto(SubUserOnlineStatusTips, resp.Data);
        const error = tips.ok ? this.deps.onlineStatus.statusChanged(tips.value) : ImError.plain(tips.error);
        if (error)
          this.deps.log.warn(resp.OperationID, "handlerUserOnlineChange failed", { error: error.text });
        return undefined;
      }
      default:
        return coreError(ErrMsgTypeNotSupport, `reqIdentifier ${id}`);
    }
  }

  private notifyResp(resp: GeneralWsResp): string | undefined {
    const waiter = this.waiters.get(resp.MsgIncr);
    if (!waiter) return `no waiter for ${resp.MsgIncr}`;
    if (!waiter.channel.trySend(resp)) return `waiter of ${resp.MsgIncr} already answered`;
    return undefined;
  }

  // -- connecting ------------------------------------------------------------------------------

  private address(operationID: string, token: string): string {
    const { wsAddr, userID, platformID } = this.deps.config;
    return (
      `${wsAddr}?sendID=${userID}&token=${token}&platformID=${platformID}` +
      `&operationID=${operationID}&isBackground=${this.background}&compression=gzip`
    );
  }

  private async reConn(ctx: Context): Promise<ConnectOutcome> {
    if (this.status === StatusConnected) return "connected";
    const operationID = ctx.operationID;
    const release = await this.writeMutex.lock();
    let refusal: ImError | undefined;
    try {
      this.deps.listener.OnConnecting();
      this.status = StatusConnecting;
      // The token never reaches a log line.
      this.deps.log.info(operationID, "conn start", { url: this.address(operationID, "***") });
      const opened = await openSocket(
        this.deps.openSocket,
        this.deps.clock,
        this.address(operationID, this.deps.config.token),
        this.timing.openLimitMs,
        this.timing.answerLimitBytes,
      );
      let failure: string | undefined;
      if (!opened.ok) {
        failure = opened.error;
      } else {
        const answer = await this.openingAnswer(ctx, opened.session);
        if ("refusal" in answer) {
          refusal = answer.refusal;
          this.deps.log.warn(operationID, "reConn resp", { resp: answer.body });
          failure = answer.error;
        } else if ("error" in answer) {
          failure = answer.error;
        } else {
          const subscribed = await this.subscribeOnline(operationID, opened.session);
          if (subscribed) {
            this.deps.log.error(operationID, "first write user online sub info error", {
              error: subscribed.text,
            });
            this.deps.tokenErrorReaction(operationID, subscribed);
            this.deps.listener.OnConnectFailed(ErrNetwork, subscribed.text);
            opened.session.close();
            this.status = StatusClosed;
            this.recordedError = subscribed.text;
            return "retry";
          }
          this.session = opened.session;
          this.deps.listener.OnConnectSuccess();
          this.status = StatusConnected;
          this.connNum += 1;
          this.deps.log.info(operationID, "long conn establish success", {
            localAddr: "",
            connNum: this.connNum,
          });
          this.pauses.opened(this.deps.clock.now());
          this.heard();
          this.deps.pushSink.connected();
          return "connected";
        }
        opened.session.close();
      }
      this.status = StatusClosed;
      this.recordedError = failure;
      if (refusal) {
        this.deps.tokenErrorReaction(operationID, refusal);
        return refusal.code !== undefined && refusal.code >= 1501 && refusal.code <= 1507 ? "stop" : "retry";
      }
      this.deps.listener.OnConnectFailed(ErrNetwork, failure);
      return "retry";
    } finally {
      release();
    }
  }

  private async openingAnswer(
    ctx: Context,
    session: SocketSession,
  ): Promise<{ connected: true } | { error: string } | { refusal: ImError; body: string; error: string }> {
    const [limit, cancel] = ctx.withTimeout(this.deps.clock, this.timing.openAnswerLimitMs);
    const first = await session.incoming.receive(limit);
    cancel();
    if ("ended" in first && !ctx.done) {
      session.close(1001);
      return { error: "read response error no opening answer in time" };
    }
    let body: string;
    if ("value" in first && first.value.kind === "text") body = first.value.text;
    else if ("value" in first && first.value.kind === "binary")
      body = new TextDecoder().decode(first.value.data);
    else {
      session.close(1001);
      const cause =
        "value" in first && first.value.kind === "error" ? first.value.error : "connection closed";
      return { error: `read response error ${cause}` };
    }
    let parsed: { errCode: number; errMsg: string; errDlt: string };
    try {
      const json = JSON.parse(body) as Record<string, unknown>;
      const errCode = json.errCode ?? 0;
      if (typeof errCode !== "number" || typeof json !== "object" || json === null)
        throw new Error("not a response");
      parsed = { errCode, errMsg: String(json.errMsg ?? ""), errDlt: String(json.errDlt ?? "") };
    } catch (error) {
      return { error: `unmarshal response error ${error instanceof Error ? error.message : String(error)}` };
    }
    if (parsed.errCode === 0) return { connected: true };
    this.deps.log.warn(ctx.operationID, "ws msg read resp", { resp: body });
    return {
      refusal: new ImError(parsed.errCode, parsed.errMsg, parsed.errDlt),
      body,
      error: `read response error ${parsed.errCode} ${parsed.errMsg} ${parsed.errDlt}`,
    };
  }

  // The online-status subscription goes straight onto the new socket: the request queue would refuse
  // it while the status is still "connecting". Its answer is routed like every 2005 frame.
  private async subscribeOnline(operationID: string, session: SocketSession): Promise<ImError | undefined> {
    const frame = await encodeFrame(
      GeneralWsReq,
      {
        ReqIdentifier: WsSubUserOnlineStatus,
        Token: "",
        SendID: this.deps.config.userID,
        OperationID: operationID,
        MsgIncr: this.newKey(),
        Data: encodeProto(SubUserOnlineStatus, {
          subscribeUserID: this.deps.onlineStatus.subscribedUserIDs(),
        }),
      },
      this.deps.compression,
    );
    const error = session.send(frame);
    return error === undefined ? undefined : ImError.plain(error);
  }

  // Closing after a read or write failure: only a connected socket, and every waiter learns of it.
  private closeConn(operationID: string, pullFailure?: string): void {
    if (this.status !== StatusConnected) return;
    this.status = StatusClosed;
    this.quietTimer?.cancel();
    this.deps.log.info(operationID, "conn closed");
    this.session?.close();
    this.failWaiters("conn has closed", pullFailure);
  }

  // -- heartbeat -------------------------------------------------------------------------------

  // Something arrived: the connection is alive for another heartbeat period.
  private heard(): void {
    this.quietTimer?.cancel();
    this.quietTimer = this.deps.clock.setTimer(this.timing.heartbeatMs, () => this.quiet.trySend(true));
  }

  // After a quiet period, a cheap request the server answers at once: its answer shows the connection
  // alive, and no answer within the request limit drops it (see answerWait).
  private async heartbeat(ctx: Context): Promise<void> {
    for (;;) {
      const next = await this.quiet.receive(ctx);
      if (!("value" in next)) {
        this.deps.log.info("", "heartbeat done sdk logout.....");
        return;
      }
      if (!this.IsConnected()) continue;
      const operationID = newOperationID(this.deps.clock);
      this.deps.log.debug(operationID, "ping Message Started");
      const [probe, release] = ctx.withOperationID(operationID);
      const answer = await this.SendReqWaitResp(
        probe,
        GetMaxSeqReq,
        { userID: this.deps.config.userID },
        WsGetNewestSeq,
        GetMaxSeqResp,
      );
      release();
      if (!answer.ok) this.deps.log.warn(operationID, "ping failed", { error: answer.error.text });
    }
  }
}

// The record handed to a waiting caller when its request failed before an answer.
function failureRecord(req: GeneralWsReq, error: ImError): GeneralWsResp {
  return {
    ReqIdentifier: req.ReqIdentifier,
    ErrCode: error.code ?? ErrNetwork,
    ErrMsg: error.text,
    MsgIncr: req.MsgIncr,
    OperationID: req.OperationID,
    Data: new Uint8Array(),
  };
}

function describe(record: GeneralWsResp): Record<string, unknown> {
  return {
    reqIdentifier: record.ReqIdentifier,
    errCode: record.ErrCode,
    errMsg: record.ErrMsg,
    msgIncr: record.MsgIncr,
    operationID: record.OperationID,
  };
}

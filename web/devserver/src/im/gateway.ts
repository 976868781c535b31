// The IM server's WebSocket gateway: token check and opening answer, gob + gzip frames, pushes to
// every online device, and the faults tests ask for (refused connects, held answers, abrupt closes).
import type { IncomingMessage } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket } from "ws";
import { gunzipSync, gzipSync } from "node:zlib";
import { decodeGob, encodeGob } from "../../../core/src/connection/gob.ts";
import {
  GeneralWsReq,
  GeneralWsResp,
  WsKickOnlineMsg,
  WsPushMsg,
  WsSubUserOnlineStatus,
} from "../../../core/src/connection/frames.ts";
import {
  PushMessages,
  SubUserOnlineStatusTips,
  type PullMsgs,
} from "../../../core/src/connection/messages.ts";
import { encodeProto } from "../../../core/src/connection/protobuf.ts";
import type { ImTokenRegistry } from "../imTokens.ts";
import { delay, type AnswerRules } from "./rules.ts";

export const imWsPath = "/msg_gateway";

export interface Client {
  readonly id: number;
  readonly userID: string;
  readonly platformID: number;
  readonly token: string;
  readonly socket: WebSocket;
  isBackground: boolean;
  // A dead network: frames are neither read nor written any more.
  silent: boolean;
  // Users whose online status this device watches.
  readonly watching: Set<string>;
  // Frames are read and written in order, one after another, per device.
  incoming: Promise<void>;
  outgoing: Promise<void>;
}

export interface FrameAnswer {
  errCode?: number;
  errMsg?: string;
  data?: Uint8Array;
}

// Answers one request frame; called with the client that sent it.
export type RequestHandler = (client: Client, req: GeneralWsReq) => FrameAnswer | Promise<FrameAnswer>;

export class Gateway {
  readonly clients = new Set<Client>();
  // Connection attempts seen, refused ones included.
  attempts = 0;
  // Frames that reached a silenced socket and were lost there.
  unheard = 0;
  private readonly refusals: Array<{ errCode: number; errMsg: string }> = [];
  // Connections still to open without an opening answer.
  private muted = 0;
  // Users whose link is down: their sockets carry nothing and no new one opens.
  private readonly down = new Set<string>();
  private readonly server = new WebSocketServer({ noServer: true, maxPayload: 8 * 1024 * 1024 });
  private nextID = 1;

  constructor(
    private readonly tokens: ImTokenRegistry,
    private readonly rules: AnswerRules,
    private readonly handle: RequestHandler,
  ) {}

  // The next `count` connections are refused with this code in the opening answer.
  refuse(errCode: number, errMsg: string, count: number): void {
    for (let i = 0; i < count; i++) this.refusals.push({ errCode, errMsg });
  }

  // The next `count` connections open and hear nothing, not even the opening answer.
  mute(count: number): void {
    this.muted += count;
  }

  // The user's sockets stay open but carry nothing either way, as after a lost NAT mapping.
  silence(userID: string): number {
    const targets = this.devices(userID);
    for (const client of targets) client.silent = true;
    return targets.length;
  }

  // Takes a user's link down (its sockets go silent, connects fail) or brings it up again.
  link(userID: string, down: boolean): number {
    if (!down) {
      this.down.delete(userID);
      return 0;
    }
    this.down.add(userID);
    return this.silence(userID);
  }

  isDown(userID: string): boolean {
    return this.down.has(userID);
  }

  accept(request: IncomingMessage, socket: Duplex, head: Buffer): void {
    const userID = new URL(request.url ?? "/", "http://devserver.invalid").searchParams.get("sendID") ?? "";
    if (this.down.has(userID)) {
      this.attempts += 1;
      socket.destroy();
      return;
    }
    this.server.handleUpgrade(request, socket, head, (ws) => this.opened(ws, request));
  }

  private opened(ws: WebSocket, request: IncomingMessage): void {
    this.attempts += 1;
    const query = new URL(request.url ?? "/", "http://devserver.invalid").searchParams;
    const userID = query.get("sendID") ?? "";
    const token = query.get("token") ?? "";
    const platformID = Number(query.get("platformID") ?? "0");
    if (this.muted > 0) {
      this.muted -= 1;
      ws.on("error", () => ws.terminate());
      return;
    }
    const refusal = this.refusals.shift() ?? this.checkToken(token, userID, platformID);
    if (refusal) {
      ws.send(JSON.stringify({ errCode: refusal.errCode, errMsg: refusal.errMsg, errDlt: "" }));
      ws.close(1000);
      return;
    }
    const client: Client = {
      id: this.nextID++,
      userID,
      platformID,
      token,
      socket: ws,
      isBackground: query.get("isBackground") === "true",
      silent: false,
      watching: new Set(),
      incoming: Promise.resolve(),
      outgoing: Promise.resolve(),
    };
    this.clients.add(client);
    ws.send(JSON.stringify({ errCode: 0, errMsg: "", errDlt: "" }));
    this.statusChanged(userID);
    ws.on("message", (data, isBinary) => {
      if (client.silent) this.unheard += 1;
      if (!isBinary || client.silent) return;
      const bytes = new Uint8Array(data as Buffer);
      client.incoming = client.incoming.then(() => this.onFrame(client, bytes));
    });
    ws.on("close", () => {
      this.clients.delete(client);
      this.statusChanged(userID);
    });
    ws.on("error", () => ws.terminate());
  }

  private checkToken(
    token: string,
    userID: string,
    platformID: number,
  ): { errCode: number; errMsg: string } | undefined {
    if (!userID || !platformID) return { errCode: 1001, errMsg: "ArgsError" };
    const check = this.tokens.check(token, userID);
    return check.ok ? undefined : { errCode: check.errCode, errMsg: check.errMsg };
  }

  private async onFrame(client: Client, data: Uint8Array): Promise<void> {
    let frame: ReturnType<typeof decodeGob<GeneralWsReq>>;
    try {
      frame = decodeGob(GeneralWsReq, gunzipSync(data));
    } catch (error) {
      frame = { ok: false, error: String(error) };
    }
    if (!frame.ok) {
      client.socket.close(1003, "bad frame");
      return;
    }
    const req = frame.value;
    let answer: FrameAnswer;
    try {
      answer = await this.handle(client, req);
    } catch (error) {
      answer = { errCode: 500, errMsg: String(error) };
    }
    // The request took effect; only its answer is held back, late, trickled or forged.
    const rule = this.rules.take(req.ReqIdentifier);
    if (rule?.action === "drop") return;
    const resp: GeneralWsResp = {
      ReqIdentifier: req.ReqIdentifier,
      ErrCode: answer.errCode ?? 0,
      ErrMsg: answer.errMsg ?? "",
      MsgIncr: req.MsgIncr,
      OperationID: req.OperationID,
      Data: answer.errCode ? new Uint8Array() : (answer.data ?? new Uint8Array()),
    };
    if (rule?.action === "forge") resp.Data = new Uint8Array(Buffer.from(rule.data, "base64"));
    if (rule?.action === "trickle") void this.send(client, resp, rule.delayMs);
    else if (rule?.action === "delay") void delay(rule.delayMs).then(() => this.send(client, resp));
    else await this.send(client, resp);
  }

  // Frames leave one after another, so a trickled one (a byte every `trickleMs`) holds back every
  // frame behind it.
  send(client: Client, resp: GeneralWsResp, trickleMs = 0): Promise<void> {
    const write = client.outgoing.then(async () => {
      const bytes = encodeFrame(resp);
      if (client.socket.readyState !== client.socket.OPEN || client.silent) return;
      if (trickleMs > 0) await trickle(client.socket, bytes, trickleMs);
      else client.socket.send(bytes);
    });
    client.outgoing = write.catch(() => {});
    return client.outgoing;
  }

  // Raw bytes onto the user's sockets (bad frames for tests); text when a string.
  sendRaw(userID: string, data: Uint8Array | string): number {
    const targets = this.devices(userID);
    for (const client of targets) if (!client.silent) client.socket.send(data);
    return targets.length;
  }

  devices(userID: string): Client[] {
    return [...this.clients].filter((client) => client.userID === userID);
  }

  onlinePlatforms(userID: string): number[] {
    return [...new Set(this.devices(userID).map((client) => client.platformID))].sort((a, b) => a - b);
  }

  // A 2001 push of conversation → messages to every device of the users, except the sending one.
  push(userIDs: Iterable<string>, msgs: Record<string, PullMsgs>, except?: Client): void {
    const data = encodeProto(PushMessages, split(msgs));
    const users = new Set(userIDs);
    for (const client of this.clients) {
      if (client === except || !users.has(client.userID)) continue;
      void this.send(client, pushFrame(WsPushMsg, data));
    }
  }

  kick(userID: string): number {
    const targets = this.devices(userID);
    for (const client of targets) {
      this.tokens.kick(client.token);
      void this.send(client, pushFrame(WsKickOnlineMsg, new Uint8Array())).then(() =>
        client.socket.close(1000),
      );
    }
    return targets.length;
  }

  // Drops sockets without a close frame, as a broken network would, or with one when clean.
  terminate(userID?: string, clean = false): number {
    const targets = [...this.clients].filter((client) => userID === undefined || client.userID === userID);
    for (const client of targets) {
      if (clean) client.socket.close(1000, "server closing");
      else client.socket.terminate();
    }
    return targets.length;
  }

  // Tells every device watching the user about its platforms now online.
  private statusChanged(userID: string): void {
    const data = encodeProto(SubUserOnlineStatusTips, {
      subscribers: [{ userID, onlinePlatformIDs: this.onlinePlatforms(userID) }],
    });
    for (const client of this.clients) {
      if (client.watching.has(userID)) void this.send(client, pushFrame(WsSubUserOnlineStatus, data));
    }
  }

  close(): void {
    for (const client of this.clients) client.socket.terminate();
    this.server.close();
  }
}

// Pulled messages by conversation, the "n_" notification streams apart from the message conversations.
export function split(found: Record<string, PullMsgs>): {
  msgs: Record<string, PullMsgs>;
  notificationMsgs: Record<string, PullMsgs>;
} {
  const msgs: Record<string, PullMsgs> = {};
  const notificationMsgs: Record<string, PullMsgs> = {};
  for (const [id, pulled] of Object.entries(found))
    (id.startsWith("n_") ? notificationMsgs : msgs)[id] = pulled;
  return { msgs, notificationMsgs };
}

// A binary WebSocket message written straight onto the TCP stream one byte at a time, while the socket
// stays open.
async function trickle(socket: WebSocket, payload: Uint8Array, everyMs: number): Promise<void> {
  const length = payload.length;
  const header =
    length < 126
      ? [0x82, length]
      : length < 0x10000
        ? [0x82, 126, length >> 8, length & 0xff]
        : [
            0x82,
            127,
            0,
            0,
            0,
            0,
            (length >>> 24) & 0xff,
            (length >> 16) & 0xff,
            (length >> 8) & 0xff,
            length & 0xff,
          ];
  const stream = (socket as unknown as { _socket: Duplex })._socket;
  for (const byte of [...header, ...payload]) {
    if (socket.readyState !== socket.OPEN) return;
    stream.write(Uint8Array.of(byte));
    await delay(everyMs);
  }
}

// Node's zlib: the devserver serves many clients, and the platform's CompressionStream is slow here.
export function encodeFrame(resp: GeneralWsResp): Uint8Array {
  return gzipSync(encodeGob(GeneralWsResp, resp));
}

function pushFrame(identifier: number, data: Uint8Array): GeneralWsResp {
  return { ReqIdentifier: identifier, ErrCode: 0, ErrMsg: "", MsgIncr: "", OperationID: "", Data: data };
}

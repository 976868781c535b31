// Records what the connection tells the outside: log lines and connection events.
import type {
  ConnListener,
  LogFields,
  Logger,
  OnlineStatusSink,
  PushSink,
} from "../../src/connection/events.ts";
import type { PushMessages, SubUserOnlineStatusTips } from "../../src/connection/messages.ts";

export interface LogLine {
  level: string;
  msg: string;
  fields: LogFields | undefined;
}

export class Recorder {
  readonly lines: LogLine[] = [];
  readonly events: string[] = [];
  readonly pushes: PushMessages[] = [];
  readonly statuses: SubUserOnlineStatusTips[] = [];
  connects = 0;
  logouts = 0;
  subscribed: string[] = [];

  readonly log: Logger = {
    debug: (_op, msg, fields) => this.lines.push({ level: "debug", msg, fields }),
    info: (_op, msg, fields) => this.lines.push({ level: "info", msg, fields }),
    warn: (_op, msg, fields) => this.lines.push({ level: "warn", msg, fields }),
    error: (_op, msg, fields) => this.lines.push({ level: "error", msg, fields }),
  };

  readonly listener: ConnListener = {
    OnConnecting: () => this.events.push("OnConnecting"),
    OnConnectSuccess: () => this.events.push("OnConnectSuccess"),
    OnConnectFailed: (code, text) => this.events.push(`OnConnectFailed ${code} ${text}`),
    OnKickedOffline: () => this.events.push("OnKickedOffline"),
    OnUserTokenExpired: () => this.events.push("OnUserTokenExpired"),
    OnUserTokenInvalid: (text) => this.events.push(`OnUserTokenInvalid ${text}`),
  };

  readonly pushSink: PushSink = {
    connected: () => void (this.connects += 1),
    pushMessages: (push) => void this.pushes.push(push),
  };

  readonly onlineStatus: OnlineStatusSink = {
    subscribedUserIDs: () => this.subscribed,
    statusChanged: (tips) => void this.statuses.push(tips),
    disconnected: () => {},
  };

  count(msg: string): number {
    return this.lines.filter((line) => line.msg === msg).length;
  }

  eventCount(prefix: string): number {
    return this.events.filter((event) => event.startsWith(prefix)).length;
  }
}

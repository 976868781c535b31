// What the connection tells the rest of the core: log lines, connection events for the page, and the
// hooks of the message syncer and the online-status subscription.
import type { ImError } from "./errors.ts";
import type { PushMessages, SubUserOnlineStatusTips } from "./messages.ts";

export type LogFields = Record<string, unknown>;

export interface Logger {
  debug(operationID: string, msg: string, fields?: LogFields): void;
  info(operationID: string, msg: string, fields?: LogFields): void;
  warn(operationID: string, msg: string, fields?: LogFields): void;
  error(operationID: string, msg: string, fields?: LogFields): void;
}

export const silentLogger: Logger = { debug() {}, info() {}, warn() {}, error() {} };

// The connection events of the page's listener.
export interface ConnListener {
  OnConnecting(): void;
  OnConnectSuccess(): void;
  OnConnectFailed(errCode: number, errMsg: string): void;
  OnKickedOffline(): void;
  OnUserTokenExpired(): void;
  OnUserTokenInvalid(errMsg: string): void;
}

// The message syncer's side of the connection.
export interface PushSink {
  // The connection is up (again): the syncer catches up.
  connected(): void;
  // A 2001 push; an error is only logged.
  pushMessages(push: PushMessages): ImError | undefined;
}

// The online-status subscription's side of the connection.
export interface OnlineStatusSink {
  // The users subscribed so far, sent again after each connect.
  subscribedUserIDs(): string[];
  statusChanged(tips: SubUserOnlineStatusTips): ImError | undefined;
  // The connection dropped: statuses are unknown until the next subscription answer.
  disconnected(): void;
}

export type TokenErrorReaction = (operationID: string, error: ImError) => void;

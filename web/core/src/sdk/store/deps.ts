// What the pieces of the message store share: its dependencies, the kinds of batch it takes, and the
// store's own operations that the pieces call back into.
import type { Clock } from "../../connection/clock.ts";
import type { Context } from "../../connection/context.ts";
import type { ImError, Result } from "../../connection/errors.ts";
import type { Logger } from "../../connection/events.ts";
import type { PullMsgs } from "../../connection/messages.ts";
import type { LocalMessage } from "../convert.ts";
import type { Db } from "../db.ts";
import type { Emitter } from "../emitter.ts";
import type { MessageHooks } from "../hooks.ts";
import type { Names } from "../names.ts";

export type Arrival = "online" | "offline" | "history";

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

/** The store as its pieces see it: its dependencies and the operations they share. */
export interface StoreKit {
  readonly deps: MsgStoreDeps;
  announceChanged(operationID: string, conversationID: string): Promise<void>;
  announceTotalUnread(operationID: string): Promise<void>;
  clearConversation(operationID: string, conversationID: string): Promise<Result<undefined>>;
  /** A typing message arrived: the sender's input state changes. */
  typing(ctx: Context, conversationID: string, row: LocalMessage): void;
}

// Page side of the database: starts the worker, keeps the channel, and answers each call with the
// worker's answer record as a JSON text (raw bytes for `wasmRead`). A worker that stops answering is
// killed and reported as 10003 "database maybe damaged"; the next call starts a fresh one.
import { DATABASE_DAMAGED } from "./answer.js";
import { RpcChannel, RpcCode, isRpcError, systemClock, type Clock, type Port } from "./rpc.js";

export interface WorkerLike extends Port {
  terminate(): void;
}

export interface DatabaseClientOptions {
  spawn: () => WorkerLike;
  clock?: Clock;
  newId?: () => string;
  /** How long the first call waits for the worker's handshake. */
  connectTimeoutMs?: number;
  /** How long a call waits for its answer. */
  callTimeoutMs?: number;
}

export const CONNECT_TIMEOUT_MS = 5_000;
export const CALL_TIMEOUT_MS = 5_000_000;
/** Calls with a shorter limit of their own. */
const CALL_LIMITS: Readonly<Record<string, number>> = { exportDB: 5_000 };

/** Page functions whose worker method has another name; every other page function is its method's name. */
export const PAGE_FUNCTION_METHODS: Readonly<Record<string, string>> = {
  checkConversationNormalMsgSeq: "getConversationNormalMsgSeq",
  markConversationMessageAsReadDB: "markConversationMessageAsRead",
  getAllConversationListDB: "getAllConversationList",
  getMultipleConversationDB: "getMultipleConversation",
  updateConversation: "updateColumnsConversation",
  updateConversationForSync: "updateColumnsConversation",
  getTotalUnreadMsgCountDB: "getTotalUnreadMsgCount",
  getConversationListSplitDB: "getConversationListSplit",
  setConversationDraftDB: "setConversationDraft",
  getBlackListDB: "getBlackList",
  deleteFriendDB: "deleteFriend",
  getJoinedGroupListDB: "getJoinedGroupList",
  getGroupMemberOwnerAndAdminDB: "getGroupMemberOwnerAndAdmin",
  searchGroupMembersDB: "searchGroupMembers",
};

export function methodOfPageFunction(name: string): string {
  return Object.hasOwn(PAGE_FUNCTION_METHODS, name) ? PAGE_FUNCTION_METHODS[name]! : name;
}

interface Connection {
  worker: WorkerLike;
  channel: RpcChannel;
  ready: Promise<void>;
}

export class DatabaseClient {
  private connection: Connection | undefined;
  private readonly clock: Clock;

  constructor(private readonly options: DatabaseClientOptions) {
    this.clock = options.clock ?? systemClock;
  }

  /**
   * Calls the worker method behind a page function. Answers the answer record as JSON text, or the raw
   * bytes of `wasmRead`; channel errors other than a time-out are thrown.
   */
  async call(pageFunction: string, ...params: unknown[]): Promise<string | ArrayBuffer> {
    const method = methodOfPageFunction(pageFunction);
    const connection = this.connect();
    try {
      await connection.ready;
      const limit = Object.hasOwn(CALL_LIMITS, method)
        ? CALL_LIMITS[method]!
        : (this.options.callTimeoutMs ?? CALL_TIMEOUT_MS);
      const result = await connection.channel.call(method, params, limit);
      return result instanceof ArrayBuffer ? result : JSON.stringify(result);
    } catch (error) {
      if (isRpcError(error) && error.code === RpcCode.Timeout) {
        this.drop(connection);
        return JSON.stringify(DATABASE_DAMAGED);
      }
      throw error;
    }
  }

  /** Sends a call that asks for no answer (for example emptying the file map at logout). */
  async notify(pageFunction: string, ...params: unknown[]): Promise<void> {
    const connection = this.connect();
    await connection.ready;
    connection.channel.notify(methodOfPageFunction(pageFunction), params);
  }

  /** Settles when the worker acknowledged the channel (starting it when needed); rejects on time-out. */
  ready(): Promise<void> {
    return this.connect().ready;
  }

  /** Ends the worker (for example when the page goes away). */
  terminate(): void {
    if (this.connection !== undefined) this.drop(this.connection);
  }

  private connect(): Connection {
    if (this.connection === undefined) {
      const worker = this.options.spawn();
      const channel = new RpcChannel(worker, this.clock, this.options.newId);
      const ready = channel.connect(this.options.connectTimeoutMs ?? CONNECT_TIMEOUT_MS);
      this.connection = { worker, channel, ready };
    }
    return this.connection;
  }

  private drop(connection: Connection): void {
    if (this.connection !== connection) return;
    this.connection = undefined;
    connection.channel.close();
    connection.worker.terminate();
  }
}

// The request/answer channel between the page and the database worker, JSON-RPC 2.0 style: a request
// goes out under "syn:" + method, its answer comes back under "ack:" + method, matched by id.

export const SYN = "syn:";
export const ACK = "ack:";
export const CONNECT_EVENT = "__rpc_connect_event";

export interface RpcRequest {
  jsonrpc: "2.0";
  method: string;
  params: unknown[];
  /** Absent for a notify, which gets no answer. */
  id?: string;
}

export interface RpcError {
  code: number;
  message: string;
  data?: unknown;
}

export type RpcResponse =
  { jsonrpc: "2.0"; id: string; result: unknown } | { jsonrpc: "2.0"; id: string; error: RpcError };

/** What travels through `postMessage`. */
export interface Envelope {
  event: string;
  payload?: unknown;
}

function isEnvelope(value: unknown): value is Envelope {
  return typeof value === "object" && value !== null && typeof (value as Envelope).event === "string";
}

export const RpcCode = { Timeout: -32300, Application: -32500, MethodNotFound: -32601 } as const;

export const timeoutError = (timeout: number): RpcError => ({
  code: RpcCode.Timeout,
  message: "Connect timeout",
  data: { timeout },
});
export const applicationError = (detail: string): RpcError => ({
  code: RpcCode.Application,
  message: "Application error",
  data: detail,
});
export const methodNotFound = (method: string): RpcError => ({
  code: RpcCode.MethodNotFound,
  message: "Method not found",
  data: method,
});

export function isRpcError(value: unknown): value is RpcError {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as RpcError).code === "number" &&
    typeof (value as RpcError).message === "string"
  );
}

/** The one seam to the other side of the channel: a worker, the worker's global scope, or a message port. */
export interface Port {
  postMessage(message: Envelope, transfer?: Transferable[]): void;
  addEventListener(type: "message", listener: (event: MessageEvent) => void): void;
  removeEventListener(type: "message", listener: (event: MessageEvent) => void): void;
}

/** Timers, injectable so tests run on a fake clock. */
export interface Clock {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const systemClock: Clock = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export type Outcome = { result: unknown } | { error: RpcError };

/** The text of a thrown value. */
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** A request whose handling threw: answered as the application's error. */
export const thrownOutcome = (error: unknown): Outcome => ({ error: applicationError(errorMessage(error)) });

/** An answer that comes later (once what the request wrote is kept), while the next requests run. */
export interface Later {
  later: Promise<Outcome>;
}

export type Handler = (method: string, params: unknown[]) => Promise<Outcome | Later>;

/**
 * Worker side: acknowledges the connect handshake and runs requests one at a time, in arrival order;
 * each is answered when its outcome is known, which for a `Later` may be after the next ones ran.
 */
export function serve(port: Port, handle: Handler): void {
  let queue: Promise<void> = Promise.resolve();
  port.addEventListener("message", (event: MessageEvent) => {
    const envelope: unknown = event.data;
    if (!isEnvelope(envelope)) return;
    if (envelope.event === CONNECT_EVENT) {
      port.postMessage({ event: ACK + CONNECT_EVENT });
      return;
    }
    if (!envelope.event.startsWith(SYN)) return;
    const request = envelope.payload as RpcRequest;
    const method = envelope.event.slice(SYN.length);
    queue = queue.then(async () => {
      const params = Array.isArray(request?.params) ? request.params : [];
      // A handler that throws must not stop the queue: later requests still get served.
      const handled = await handle(method, params).catch(thrownOutcome);
      const id = request?.id;
      if (typeof id !== "string") return;
      const send = (outcome: Outcome) => {
        const response: RpcResponse =
          "error" in outcome
            ? { jsonrpc: "2.0", id, error: outcome.error }
            : { jsonrpc: "2.0", id, result: outcome.result };
        port.postMessage({ event: ACK + method, payload: response });
      };
      if ("later" in handled) void handled.later.then(send, (error: unknown) => send(thrownOutcome(error)));
      else send(handled);
    });
  });
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: RpcError): void;
  timer: unknown;
}

/** Page side of the channel. */
export class RpcChannel {
  private readonly pending = new Map<string, Pending>();
  private readonly listener = (event: MessageEvent) => this.receive(event.data);
  private connected: (() => void) | undefined;

  constructor(
    private readonly port: Port,
    private readonly clock: Clock = systemClock,
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {
    port.addEventListener("message", this.listener);
  }

  /** Sends the connect handshake and waits for the worker's acknowledgement. */
  connect(timeoutMs: number): Promise<void> {
    return new Promise((resolve, reject) => {
      const timer = this.clock.setTimeout(() => {
        this.connected = undefined;
        reject(timeoutError(timeoutMs));
      }, timeoutMs);
      this.connected = () => {
        this.clock.clearTimeout(timer);
        this.connected = undefined;
        resolve();
      };
      this.port.postMessage({ event: CONNECT_EVENT });
    });
  }

  call(method: string, params: unknown[], timeoutMs: number): Promise<unknown> {
    const id = this.newId();
    return new Promise((resolve, reject) => {
      const timer = this.clock.setTimeout(() => {
        this.pending.delete(id);
        reject(timeoutError(timeoutMs));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      const request: RpcRequest = { jsonrpc: "2.0", method, params, id };
      try {
        this.port.postMessage({ event: SYN + method, payload: request });
      } catch (failure) {
        // A parameter that cannot be copied to the worker: nothing was sent, so nothing is awaited.
        this.pending.delete(id);
        this.clock.clearTimeout(timer);
        reject(failure);
      }
    });
  }

  notify(method: string, params: unknown[]): void {
    const request: RpcRequest = { jsonrpc: "2.0", method, params };
    this.port.postMessage({ event: SYN + method, payload: request });
  }

  /** Stops listening; calls still waiting fail as timed out. */
  close(): void {
    this.port.removeEventListener("message", this.listener);
    for (const [id, waiting] of this.pending) {
      this.clock.clearTimeout(waiting.timer);
      waiting.reject(timeoutError(0));
      this.pending.delete(id);
    }
  }

  private receive(envelope: unknown): void {
    if (!isEnvelope(envelope)) return;
    if (envelope.event === ACK + CONNECT_EVENT) {
      this.connected?.();
      return;
    }
    if (!envelope.event.startsWith(ACK)) return;
    const response = envelope.payload as RpcResponse;
    const waiting = this.pending.get(response?.id);
    if (waiting === undefined) return;
    this.pending.delete(response.id);
    this.clock.clearTimeout(waiting.timer);
    if ("error" in response) waiting.reject(response.error);
    else waiting.resolve(response.result);
  }
}

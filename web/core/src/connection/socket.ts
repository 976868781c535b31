// The page's WebSocket as the long connection reads it: one queue of incoming events per socket.
import { Channel } from "./channel.ts";
import type { Clock } from "./clock.ts";

// The part of the platform's WebSocket the connection uses.
export interface WebSocketLike {
  binaryType: string;
  readonly readyState: number;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number; reason: string; wasClean: boolean }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export type WebSocketFactory = (url: string) => WebSocketLike;

/** The read error of a message over the limit; the long connection tells its pull callers so. */
export const READ_LIMIT_EXCEEDED = "read limit exceeded";

const OPEN = 1;

export type Incoming =
  | { kind: "binary"; data: Uint8Array }
  | { kind: "text"; text: string }
  // A whole message over the limit, left unread: the socket stays as it is, and the reader decides.
  | { kind: "oversize" }
  // The server closed the socket with a close frame.
  | { kind: "closeMessage"; code: number; reason: string }
  // The socket broke, or we closed it ourselves.
  | { kind: "error"; error: string };

function binaryOf(data: unknown): Uint8Array | undefined {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return undefined;
}

export class SocketSession {
  readonly incoming = new Channel<Incoming>(Number.POSITIVE_INFINITY);
  private closedByUs = false;

  constructor(
    private readonly socket: WebSocketLike,
    readLimit: number,
  ) {
    socket.binaryType = "arraybuffer";
    socket.onmessage = (event) => {
      if (typeof event.data === "string") {
        this.incoming.trySend({ kind: "text", text: event.data });
        return;
      }
      const data = binaryOf(event.data);
      if (!data) {
        this.incoming.trySend({ kind: "error", error: "unreadable message" });
      } else if (data.byteLength > readLimit) {
        this.incoming.trySend({ kind: "oversize" });
      } else {
        this.incoming.trySend({ kind: "binary", data });
      }
    };
    socket.onclose = (event) => {
      if (this.closedByUs) return;
      if (event.wasClean)
        this.incoming.trySend({ kind: "closeMessage", code: event.code, reason: event.reason });
      else this.incoming.trySend({ kind: "error", error: `websocket closed abnormally (${event.code})` });
      this.incoming.close();
    };
    socket.onerror = () => {};
  }

  get open(): boolean {
    return !this.closedByUs && this.socket.readyState === OPEN;
  }

  send(data: Uint8Array): string | undefined {
    if (!this.open) return "websocket is not open";
    try {
      this.socket.send(data);
      return undefined;
    } catch (error) {
      return error instanceof Error ? error.message : String(error);
    }
  }

  // The reader hears of it at once: the socket's own close event can wait long for a peer that no
  // longer answers (a dead network), and the reader must not wait with it.
  close(code = 1000, reason = ""): void {
    if (this.closedByUs) return;
    this.closedByUs = true;
    this.incoming.trySend({ kind: "error", error: "use of closed network connection" });
    this.incoming.close();
    try {
      this.socket.close(code, reason);
    } catch {
      // Already closing.
    }
  }
}

// Opens the socket, with `isMsgResp` added to the query and the query re-encoded in name order,
// waiting at most limitMs.
export function openSocket(
  factory: WebSocketFactory,
  clock: Clock,
  address: string,
  limitMs: number,
  readLimit: number,
): Promise<{ ok: true; session: SocketSession } | { ok: false; error: string }> {
  return new Promise((resolve) => {
    let url: URL;
    try {
      url = new URL(address);
    } catch (error) {
      resolve({ ok: false, error: `invalid address: ${String(error)}` });
      return;
    }
    url.searchParams.set("isMsgResp", "true");
    url.searchParams.sort();
    let socket: WebSocketLike;
    try {
      socket = factory(url.toString());
    } catch (error) {
      resolve({ ok: false, error: error instanceof Error ? error.message : String(error) });
      return;
    }
    const session = new SocketSession(socket, readLimit);
    let settled = false;
    const settle = (result: { ok: true; session: SocketSession } | { ok: false; error: string }) => {
      if (settled) return;
      settled = true;
      timer.cancel();
      resolve(result);
    };
    const timer = clock.setTimer(limitMs, () => {
      session.close(1001);
      settle({ ok: false, error: "websocket open timed out" });
    });
    const closedHandler = socket.onclose;
    socket.onopen = () => settle({ ok: true, session });
    socket.onclose = (event) => {
      closedHandler?.(event);
      settle({ ok: false, error: `websocket closed before opening (${event.code})` });
    };
  });
}

// One part's PUT to the object store, ended when it stops moving: a part that sends no byte, and an
// answer that brings none, for the stall limit fail as a network timeout (which the page tries again
// after a reconnect), however long an upload that keeps moving takes. A connection cut under the part,
// and a refusal the store may lift (a server error, too slow, too many), fail the same way; a refusal
// that will not change does not.
import type { Clock, Timer } from "../connection/clock.ts";
import { coreError, ErrNetworkTimeout, fail, ImError, ok, type Result } from "../connection/errors.ts";

/** A part moving nothing this long, either way, has stalled. */
export const PART_STALL_MS = 10_000;

export interface PartAnswer {
  status: number;
  body: string;
}

/**
 * Sends one part and reads the whole answer; calls `moved` whenever bytes go out or come in, and gives
 * up when the signal is aborted.
 */
export type PartTransport = (
  url: string,
  headers: Headers,
  body: Uint8Array<ArrayBuffer>,
  moved: () => void,
  signal: AbortSignal,
) => Promise<PartAnswer>;

/** Answers the store may give otherwise later: a client error that will not change stays final. */
const MAY_PASS_LATER = new Set([408, 429]);

/** The PUT of a part through the transport, failed as a timeout once nothing moved for `stallMs`. */
export async function putPart(
  clock: Clock,
  stallMs: number,
  transport: PartTransport,
  url: string,
  headers: Headers,
  body: Uint8Array<ArrayBuffer>,
): Promise<Result<PartAnswer>> {
  const abort = new AbortController();
  let timer: Timer | undefined;
  let stop: (error: Error) => void = () => {};
  const stalled = new Promise<never>((_, reject) => (stop = reject));
  stalled.catch(() => undefined);
  const moved = () => {
    timer?.cancel();
    timer = clock.setTimer(stallMs, () => {
      abort.abort();
      stop(new Error("stalled"));
    });
  };
  moved();
  let answer: PartAnswer;
  try {
    answer = await Promise.race([transport(url, headers, body, moved, abort.signal), stalled]);
  } catch (error) {
    if (abort.signal.aborted)
      return fail(coreError(ErrNetworkTimeout, `PUT ${withoutQuery(url)} moved nothing for ${stallMs} ms`));
    return fail(
      coreError(
        ErrNetworkTimeout,
        `PUT ${withoutQuery(url)} failed: ${error instanceof Error ? error.message : String(error)}`,
      ),
    );
  } finally {
    timer?.cancel();
  }
  const { status } = answer;
  if (status >= 200 && status <= 299) return ok(answer);
  const refused = `PUT ${withoutQuery(url)} failed, status code ${status}, body ${answer.body}`;
  return fail(
    status >= 500 || MAY_PASS_LATER.has(status)
      ? coreError(ErrNetworkTimeout, refused)
      : ImError.plain(refused),
  );
}

/**
 * The page's transport: an XMLHttpRequest, whose upload reports each step of the body going out (a
 * fetch reports nothing until the answer comes).
 */
export const xhrTransport: PartTransport = (url, headers, body, moved, signal) =>
  new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("PUT", url);
    headers.forEach((value, key) => request.setRequestHeader(key, value));
    request.upload.onprogress = moved;
    request.onprogress = moved;
    request.onreadystatechange = moved;
    request.onload = () => resolve({ status: request.status, body: request.responseText });
    request.onerror = () => reject(new Error("network error"));
    request.onabort = () => reject(new Error("aborted"));
    signal.addEventListener("abort", () => request.abort(), { once: true });
    request.send(body);
  });

/**
 * A transport over fetch (where there is no XMLHttpRequest): the body goes out whole, so what moves is
 * seen from the answer on, each piece of its body as it comes.
 */
export function fetchTransport(doFetch: typeof fetch): PartTransport {
  return async (url, headers, body, moved, signal) => {
    const response = await doFetch(url, { method: "PUT", headers, body, signal });
    moved();
    const pieces: Uint8Array[] = [];
    const reader = response.body?.getReader();
    for (;;) {
      const next = reader ? await reader.read() : { done: true as const, value: undefined };
      if (next.done) break;
      moved();
      pieces.push(next.value);
    }
    const bytes = new Uint8Array(pieces.reduce((sum, piece) => sum + piece.length, 0));
    pieces.reduce((offset, piece) => (bytes.set(piece, offset), offset + piece.length), 0);
    return { status: response.status, body: new TextDecoder().decode(bytes) };
  };
}

// A signed upload address carries its signature in the query; failure texts reach the page's error line
// and log, so they name the address without it.
export function withoutQuery(url: string): string {
  return url.split("?")[0] ?? "";
}

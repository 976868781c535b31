// A part's PUT through the page's transport (XMLHttpRequest) in a real browser, as the core in the page
// sends each part of a picture or file.
import { putPart, xhrTransport } from "@zelquin/core/part-put";

const clock = {
  now: () => Date.now(),
  setTimer(delayMs: number, fire: () => void) {
    const id = setTimeout(fire, delayMs);
    return { cancel: () => clearTimeout(id) };
  },
};

export interface PutAsked {
  url: string;
  size: number;
  stallMs: number;
}

export type PutOutcome =
  { ok: true; status: number; body: string } | { ok: false; code?: number; text: string };

const steps: Record<string, (argument?: unknown) => Promise<unknown>> = {
  async put(argument) {
    const { url, size, stallMs } = argument as PutAsked;
    const headers = new Headers({ "content-type": "application/octet-stream" });
    const answer = await putPart(clock, stallMs, xhrTransport, url, headers, new Uint8Array(size));
    const outcome: PutOutcome = answer.ok
      ? { ok: true, ...answer.value }
      : {
          ok: false,
          ...(answer.error.code === undefined ? {} : { code: answer.error.code }),
          text: answer.error.text,
        };
    return outcome;
  },
};

(globalThis as Record<string, unknown>).runStep = (name: string, argument?: unknown) =>
  steps[name]!(argument);

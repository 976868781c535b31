// The sent cache: the clear content of every message this device sealed, so that its own messages can
// be shown once they sync back (a sender cannot open its own MLS messages). One JSON line per message,
// appended; the file is rewritten only when loaded and when compacted.
import type { Clock } from "../connection/clock.ts";
import { bytesToBase64 } from "../util/base64.ts";
import type { CoreFiles } from "./files.ts";
import { decodeBase64 } from "./frames.ts";

export const SENT_KEEP_MS = 86_400_000;
export const SENT_LIMIT = 512;
export const SENT_COMPACTED = 256;

export interface SentEntry {
  c: string;
  i: string;
  k: number;
  t: number;
  v: string; // base64 of the clear content
}

/** The file system, with appending where the platform offers it. */
export type SentFiles = CoreFiles & {
  appendFile?(path: string, data: string): { ok: true } | { ok: false; error: { message: string } };
};

function readEntry(line: string): SentEntry | undefined {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return undefined;
  }
  if (typeof value !== "object" || value === null) return undefined;
  const { c, i, k, t, v } = value as Record<string, unknown>;
  if (typeof i !== "string" || i === "" || typeof c !== "string") return undefined;
  if (typeof k !== "number" || typeof t !== "number" || typeof v !== "string") return undefined;
  if (!decodeBase64(v).ok) return undefined;
  return { c, i, k, t, v };
}

export class SentCache {
  private readonly byID = new Map<string, SentEntry>();

  constructor(
    private readonly files: SentFiles,
    readonly path: string,
    private readonly clock: Clock,
  ) {
    const read = files.readFile(path);
    if (!read.ok) return;
    const since = clock.now() - SENT_KEEP_MS;
    for (const line of new TextDecoder().decode(read.value).split("\n")) {
      const entry = readEntry(line);
      if (!entry || entry.t < since) continue;
      this.byID.delete(entry.i);
      this.byID.set(entry.i, entry);
    }
    if (this.byID.size > SENT_LIMIT) this.compact();
    else this.rewrite();
  }

  /** Keeps what this device sealed under the message's client message id. */
  remember(conversationID: string, clientMsgID: string, contentType: number, content: Uint8Array): void {
    if (clientMsgID === "") return;
    const entry = {
      c: conversationID,
      i: clientMsgID,
      k: contentType,
      t: this.clock.now(),
      v: bytesToBase64(content),
    };
    this.byID.delete(clientMsgID);
    this.byID.set(clientMsgID, entry);
    if (this.byID.size > SENT_LIMIT) {
      this.compact();
      return;
    }
    const appended = this.files.appendFile?.(this.path, `${JSON.stringify(entry)}\n`);
    if (!appended?.ok) this.rewrite();
  }

  /**
   * The clear content of a message this device sent, only in the conversation it was sent to and with
   * the content type it had: ids come from the server and alone prove nothing.
   */
  lookup(conversationID: string, clientMsgID: string, contentType: number): Uint8Array | undefined {
    const entry = this.byID.get(clientMsgID);
    if (!entry || entry.c !== conversationID || entry.k !== contentType) return undefined;
    const content = decodeBase64(entry.v);
    return content.ok ? content.value : undefined;
  }

  /** Whether this device sent the message (a redelivery of its own is recognised by the id alone). */
  has(conversationID: string, clientMsgID: string): boolean {
    return this.byID.get(clientMsgID)?.c === conversationID;
  }

  /** Drops a message deleted or recalled here, so its content is never shown again. */
  forget(clientMsgID: string): void {
    if (this.byID.delete(clientMsgID)) this.rewrite();
  }

  private compact(): void {
    const ids = [...this.byID.keys()];
    for (const id of ids.slice(0, Math.max(0, ids.length - SENT_COMPACTED))) this.byID.delete(id);
    this.rewrite();
  }

  private rewrite(): void {
    const text = [...this.byID.values()].map((entry) => `${JSON.stringify(entry)}\n`).join("");
    try {
      this.files.writeFile(this.path, text);
    } catch {
      // The copy in memory stays authoritative.
    }
  }

  get size(): number {
    return this.byID.size;
  }
}

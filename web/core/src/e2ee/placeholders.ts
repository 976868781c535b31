// Locked messages: the placeholder contents a row shows while its message cannot be opened, how a
// stored content is recognised as one, and the pending store that keeps the envelopes of unopened
// messages (bounded: 64 per conversation, 256 in all, 7 days) so they can be opened later.
import type { Clock } from "../connection/clock.ts";
import type { MsgData } from "../connection/messages.ts";
import { UNREADABLE_CONTENT } from "../sdk/convert.ts";
import { HIDDEN_PLACEHOLDER } from "../sdk/syncer.ts";
import { bytesToBase64 } from "../util/base64.ts";
import { readJSON, writeJSON, type CoreFiles } from "./files.ts";
import { decodeBase64 } from "./frames.ts";

export type LockState = "syncing" | "resend" | "joined" | "unavailable";

export const LOCK_TEXTS: Record<LockState, string> = {
  syncing: "🔒 正在同步密钥… (Syncing keys…)",
  resend: "🔒 已请求发送者重新发送 (Asked the sender to send it again)",
  joined: "🔒 加入群聊前的消息 (Sent before you joined)",
  unavailable: "🔒 此消息无法在本设备解密 (Cannot be opened on this device)",
};
export const AWAITING_ADMISSION = JSON.stringify({
  content: "🔒 等待主设备同步密钥 (Waiting for your phone to share the key)",
});
export { HIDDEN_PLACEHOLDER, UNREADABLE_CONTENT };

const encode = (text: string) => new TextEncoder().encode(text);
const decode = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const asText = (content: Uint8Array | string) => (typeof content === "string" ? content : decode(content));

/** The locked content of a state: compact JSON, keys in byte order. */
export const lockedContent = (state: LockState) =>
  encode(JSON.stringify({ content: LOCK_TEXTS[state], zqLock: state }));

/** The lock state a content names; none for anything else. */
export function lockStateOf(content: Uint8Array | string): string | undefined {
  const text = asText(content);
  if (!text.includes('"zqLock"')) return undefined;
  try {
    const value = JSON.parse(text) as { zqLock?: unknown };
    return typeof value === "object" &&
      value !== null &&
      typeof value.zqLock === "string" &&
      value.zqLock !== ""
      ? value.zqLock
      : undefined;
  } catch {
    return undefined;
  }
}

/** Whether a stored content is one of the placeholders (byte for byte, or naming a lock state). */
export function IsPlaceholder(content: Uint8Array | string): boolean {
  const text = asText(content);
  if (text === UNREADABLE_CONTENT || text === HIDDEN_PLACEHOLDER || text === AWAITING_ADMISSION) return true;
  return lockStateOf(text) !== undefined;
}

export const IsHiddenPlaceholder = (content: Uint8Array | string) => asText(content) === HIDDEN_PLACEHOLDER;

/** Hides a carrier or a redundant redelivery: a generic placeholder under the hidden status. */
export function hideCarrier(message: MsgData): void {
  message.contentType = 101;
  message.content = encode(UNREADABLE_CONTENT);
  message.status = 4;
}

export const PENDING_PER_CONVERSATION = 64;
export const PENDING_TOTAL = 256;
export const PENDING_KEEP_MS = 604_800_000;

export interface PendingEntry {
  c: string;
  k: number;
  s: number;
  v: string; // base64 of the envelope JSON
  t: number;
  f?: string;
  st?: number;
}

/** The pending entry's envelope bytes (empty when the file held something else). */
export function pendingEnvelope(entry: PendingEntry): Uint8Array {
  const bytes = decodeBase64(entry.v);
  return bytes.ok ? bytes.value : new Uint8Array();
}

const isEntry = (value: unknown): value is PendingEntry => {
  const entry = value as Partial<PendingEntry> | null;
  return (
    typeof entry === "object" &&
    entry !== null &&
    typeof entry.c === "string" &&
    typeof entry.k === "number" &&
    typeof entry.s === "number" &&
    typeof entry.v === "string" &&
    typeof entry.t === "number" &&
    (entry.f === undefined || typeof entry.f === "string") &&
    (entry.st === undefined || typeof entry.st === "number")
  );
};

/** Reads a JSON object file of conversation id → value into a Map ("__proto__" is only data). */
export function readConversationMap(files: CoreFiles, path: string): Map<string, unknown> {
  const value = readJSON(files, path);
  const map = new Map<string, unknown>();
  if (typeof value === "object" && value !== null && !Array.isArray(value))
    for (const [id, entry] of Object.entries(value)) map.set(id, entry);
  return map;
}

/** Writes a Map as a JSON object; a write error leaves the memory copy authoritative. */
export function writeConversationMap(files: CoreFiles, path: string, map: Map<string, unknown>): void {
  const object = Object.create(null) as Record<string, unknown>;
  for (const [id, value] of map) object[id] = value;
  writeJSON(files, path, object);
}

/** Unopened messages per conversation, oldest first; written to its file on `flush`. */
export class PendingStore {
  private readonly byID = new Map<string, PendingEntry[]>();
  private dirty = false;

  constructor(
    private readonly files: CoreFiles,
    readonly path: string,
    private readonly clock: Clock,
  ) {
    for (const [id, list] of readConversationMap(files, path))
      if (Array.isArray(list)) {
        const entries = list.filter(isEntry);
        if (entries.length > 0) this.byID.set(id, entries);
      }
  }

  add(
    conversationID: string,
    clientMsgID: string,
    sender: string,
    contentType: number,
    status: number,
    sentAt: number,
    envelope: Uint8Array,
  ): void {
    if (conversationID === "" || clientMsgID === "" || envelope.length === 0) return;
    const fields = {
      k: contentType,
      s: status,
      v: bytesToBase64(envelope),
      ...(sender !== "" ? { f: sender } : {}),
      ...(sentAt !== 0 ? { st: sentAt } : {}),
    };
    const list = this.byID.get(conversationID) ?? [];
    const index = list.findIndex((entry) => entry.c === clientMsgID);
    this.dirty = true;
    if (index >= 0) {
      const { c, t } = list[index] as PendingEntry;
      list[index] = { c, ...fields, t };
      return;
    }
    list.push({ c: clientMsgID, ...fields, t: this.clock.now() });
    this.byID.set(conversationID, list.slice(-PENDING_PER_CONVERSATION));
    this.prune();
  }

  private prune(): void {
    const since = this.clock.now() - PENDING_KEEP_MS;
    for (const [id, list] of this.byID) {
      const kept = list.filter((entry) => entry.t >= since);
      if (kept.length === 0) this.byID.delete(id);
      else this.byID.set(id, kept);
    }
    const all = [...this.byID].flatMap(([id, list]) => list.map((entry) => ({ id, t: entry.t })));
    if (all.length <= PENDING_TOTAL) return;
    all.sort((a, b) => a.t - b.t);
    for (const { id } of all.slice(0, all.length - PENDING_TOTAL)) {
      const list = this.byID.get(id) ?? [];
      if (list.length <= 1) this.byID.delete(id);
      else this.byID.set(id, list.slice(1));
    }
  }

  get(conversationID: string, clientMsgID: string): PendingEntry | undefined {
    return this.byID.get(conversationID)?.find((entry) => entry.c === clientMsgID);
  }

  list(conversationID: string): PendingEntry[] {
    return [...(this.byID.get(conversationID) ?? [])];
  }

  conversations(): string[] {
    return [...this.byID.keys()];
  }

  remove(conversationID: string, clientMsgID: string): void {
    const list = this.byID.get(conversationID);
    const index = list?.findIndex((entry) => entry.c === clientMsgID) ?? -1;
    if (!list || index < 0) return;
    list.splice(index, 1);
    if (list.length === 0) this.byID.delete(conversationID);
    this.dirty = true;
  }

  flush(): void {
    if (!this.dirty) return;
    this.dirty = false;
    writeConversationMap(this.files, this.path, this.byID as Map<string, unknown>);
  }
}

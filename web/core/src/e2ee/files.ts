// The encryption manager's per-user files in the core's file system: "e2ee_v1_" + stem + extension.
// Ids become file names with every byte outside [A-Za-z0-9_-] written as %XX, so no id can name a
// folder or another account's file. Stores are compact JSON; a failed write or parse is ignored and
// the copy in memory stays authoritative.
import { objectInByteOrder } from "../util/jsonMembers.ts";

/** The part of the core's file system the manager uses (the page's `fs`). */
export interface CoreFiles {
  readFile(path: string): { ok: true; value: Uint8Array } | { ok: false; error: { message: string } };
  writeFile(
    path: string,
    data: Uint8Array | string,
  ): { ok: true } | { ok: false; error: { message: string } };
}

export const FILE_PREFIX = "e2ee_v1_";
export const EXTENSIONS = [".device", ".mls", ".sent", ".pending", ".groups", ".resends"] as const;
export type Extension = (typeof EXTENSIONS)[number];

const SAFE_BYTE = /[A-Za-z0-9_-]/;

/** Writes an id's UTF-8 bytes outside [A-Za-z0-9_-] as %XX; ids that fit stay as they are. */
export function escapeID(id: string): string {
  let out = "";
  for (const byte of new TextEncoder().encode(id)) {
    const char = String.fromCharCode(byte);
    out +=
      byte < 0x80 && SAFE_BYTE.test(char) ? char : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

/** A device id this system accepts: 32 lower-case hex digits made here, or an adopted plain id. */
export const isDeviceID = (id: string): boolean => /^[A-Za-z0-9_-]{1,128}$/.test(id);

/** The file stem: the record's `state` (user id "." device id) when set, else the user id. */
export function stemFor(userID: string, state: string | undefined): string {
  if (!state) return escapeID(userID);
  // Device ids hold no ".", so the last one joins user and device id.
  const dot = state.lastIndexOf(".");
  return dot < 0 ? escapeID(state) : `${escapeID(state.slice(0, dot))}.${escapeID(state.slice(dot + 1))}`;
}

export function filePath(dataDir: string, stem: string, extension: Extension): string {
  const folder = dataDir === "" || dataDir.endsWith("/") ? dataDir : `${dataDir}/`;
  return `${folder}${FILE_PREFIX}${stem}${extension}`;
}

export interface DeviceRecord {
  deviceID: string;
  state?: string;
}

export function readJSON(files: CoreFiles, path: string): unknown {
  const read = files.readFile(path);
  if (!read.ok) return undefined;
  try {
    return JSON.parse(new TextDecoder().decode(read.value));
  } catch {
    return undefined;
  }
}

export function writeJSON(files: CoreFiles, path: string, value: unknown): string | undefined {
  try {
    const written = files.writeFile(path, JSON.stringify(value));
    return written.ok ? undefined : written.error.message;
  } catch (error) {
    return String(error);
  }
}

/** The stored record when it holds a usable device id. */
export function readDeviceRecord(files: CoreFiles, path: string): DeviceRecord | undefined {
  const value = readJSON(files, path) as Partial<Record<keyof DeviceRecord, unknown>> | undefined;
  if (typeof value !== "object" || value === null) return undefined;
  if (typeof value.deviceID !== "string" || !isDeviceID(value.deviceID)) return undefined;
  return typeof value.state === "string" && value.state !== ""
    ? { deviceID: value.deviceID, state: value.state }
    : { deviceID: value.deviceID };
}

export function writeDeviceRecord(files: CoreFiles, path: string, record: DeviceRecord): string | undefined {
  return writeJSON(
    files,
    path,
    record.state ? { deviceID: record.deviceID, state: record.state } : { deviceID: record.deviceID },
  );
}

/**
 * One JSON object file, id → entry, read once and rewritten whole after each change. Ids come from
 * the server and from files, so entries live in a Map ("__proto__" is only data).
 */
export class RecordStore<T = unknown> {
  private readonly entries = new Map<string, T>();

  constructor(
    private readonly files: CoreFiles,
    readonly path: string,
  ) {
    const value = readJSON(files, path);
    if (typeof value === "object" && value !== null && !Array.isArray(value))
      for (const [key, entry] of Object.entries(value)) this.entries.set(key, entry as T);
  }

  get(id: string): T | undefined {
    return this.entries.get(id);
  }

  ids(): string[] {
    return [...this.entries.keys()];
  }

  set(id: string, entry: T): void {
    this.entries.set(id, entry);
    this.save();
  }

  delete(id: string): void {
    if (this.entries.delete(id)) this.save();
  }

  // Ids in byte order; failures are ignored (what is in memory stays authoritative).
  private save(): void {
    const members = [...this.entries].map(([key, entry]) => [key, JSON.stringify(entry)] as const);
    try {
      this.files.writeFile(this.path, objectInByteOrder(members));
    } catch {
      // As a failed write: the next change writes the whole file again.
    }
  }
}

/** Whether the ".groups" file, read without the engine, shows a key group for the conversation. */
export function groupsFileHolds(files: CoreFiles, path: string, conversationID: string): boolean {
  const value = readJSON(files, path);
  if (typeof value !== "object" || value === null || !Object.hasOwn(value, conversationID)) return false;
  const state = (value as Record<string, unknown>)[conversationID] as { g?: unknown; j?: unknown } | null;
  if (typeof state !== "object" || state === null) return false;
  const entered = typeof state.j === "object" && state.j !== null && Object.keys(state.j).length > 0;
  return (typeof state.g === "number" && state.g > 0) || entered;
}

/** The page's `fs` on the global object, looked up on every call (the page installs it first). */
export function globalFiles(global: Record<string, unknown>): CoreFiles {
  const fs = () => global.fs as Partial<CoreFiles> | undefined;
  const missing = { ok: false, error: { message: "the core's file system is not installed" } } as const;
  return {
    readFile: (path) => fs()?.readFile?.(path) ?? missing,
    writeFile: (path, data) => fs()?.writeFile?.(path, data) ?? missing,
  };
}

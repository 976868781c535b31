import { base64ToBytes, bytesToBase64 } from "@zelquin/core/media";
import { StorageKeyPrefixes } from "../storageKeys";

// The IM core's file system: its files (the encryption manager's stores among them) survive restarts
// as one local-storage entry per node. Files over 1 MiB live in memory only. Storage failures never
// reach the core: the node stays in memory and a console warning says so.

export const PERSIST_LIMIT_BYTES = 1_048_576;
export const OUTPUT_RING_LINES = 200;

export type FsErrorCode = "ENOENT" | "EEXIST" | "EISDIR" | "ENOTDIR" | "ENOTEMPTY" | "EIO";

export interface FsError {
  code: FsErrorCode;
  /** The code, then ": " and the path where a path is involved. */
  message: string;
}

export type FsResult<T> = { ok: true; value: T } | { ok: false; error: FsError };

export interface FsStat {
  mode: number;
  size: number;
  mtimeMs: number;
  isDirectory: boolean;
  isFile: boolean;
}

type FsNode = { dir: true; mtimeMs: number } | { dir: false; data: Uint8Array; mtimeMs: number };

/** What the file system needs of the page around it. */
export interface CoreFsHost {
  /** Local storage, or null when it cannot be reached. */
  storage: Storage | null;
  now: () => number;
  console: Pick<Console, "log" | "warn" | "error">;
}

const DIRECTORY_MODE = 16384 + 0o755;
const FILE_MODE = 32768 + 0o600;

export function normalizePath(path: string): string {
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return `/${parts.join("/")}`;
}

export function parentPath(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash <= 0 ? "/" : path.slice(0, slash);
}

const fail = <T>(code: FsErrorCode, path?: string): FsResult<T> => ({
  ok: false,
  error: { code, message: path === undefined ? code : `${code}: ${path}` },
});
const done = <T>(value: T): FsResult<T> => ({ ok: true, value });

function textBytes(data: Uint8Array | string): Uint8Array {
  return typeof data === "string" ? new TextEncoder().encode(data) : data;
}

// Standard output and standard error of the core: complete lines go to the console and to the output
// ring (standard error's with "! " in front); a partial line waits for its line feed.
function lineWriter(level: "log" | "error", prefix: string, host: CoreFsHost, ring: string[]) {
  const decoder = new TextDecoder();
  let pending = "";
  return (bytes: Uint8Array | string) => {
    pending += typeof bytes === "string" ? bytes : decoder.decode(bytes, { stream: true });
    const end = pending.lastIndexOf("\n");
    if (end < 0) return;
    const complete = pending.slice(0, end);
    pending = pending.slice(end + 1);
    host.console[level](complete);
    for (const line of complete.split("\n")) ring.push(prefix + line);
    if (ring.length > OUTPUT_RING_LINES) ring.splice(0, ring.length - OUTPUT_RING_LINES);
  };
}

export function createCoreFs(host: CoreFsHost) {
  const nodes = new Map<string, FsNode>([["/", { dir: true, mtimeMs: host.now() }]]);
  const oversized = new Set<string>();
  const ring: string[] = [];
  const out = {
    1: lineWriter("log", "", host, ring),
    2: lineWriter("error", "! ", host, ring),
  };
  const key = (path: string) => StorageKeyPrefixes.coreFile + path;

  function load(): void {
    const storage = host.storage;
    if (!storage) {
      host.console.warn("corefs: localStorage unavailable, files will not persist");
      return;
    }
    for (let index = 0; index < storage.length; index++) {
      const name = storage.key(index);
      if (name === null || !name.startsWith(StorageKeyPrefixes.coreFile)) continue;
      try {
        const entry = JSON.parse(storage.getItem(name) ?? "") as {
          dir?: unknown;
          data?: unknown;
          mtimeMs?: unknown;
        };
        const mtimeMs = typeof entry.mtimeMs === "number" ? entry.mtimeMs : 0;
        const path = name.slice(StorageKeyPrefixes.coreFile.length);
        if (entry.dir === true) nodes.set(path, { dir: true, mtimeMs });
        else {
          const data = typeof entry.data === "string" ? base64ToBytes(entry.data) : new Uint8Array(0);
          if (data === null) throw new Error("data is not base64");
          nodes.set(path, { dir: false, data, mtimeMs });
        }
      } catch (error) {
        host.console.warn("corefs: dropping unreadable entry", name, error);
      }
    }
  }

  function persist(path: string): void {
    if (path === "/") return;
    const storage = host.storage;
    if (!storage) return;
    const node = nodes.get(path);
    try {
      if (!node) {
        storage.removeItem(key(path));
        return;
      }
      if (!node.dir && node.data.length > PERSIST_LIMIT_BYTES) {
        storage.removeItem(key(path));
        if (!oversized.has(path)) {
          oversized.add(path);
          host.console.warn(
            `corefs: ${path} exceeds ${PERSIST_LIMIT_BYTES} bytes, keeping it in memory only`,
          );
        }
        return;
      }
      const entry = node.dir
        ? { dir: true, mtimeMs: node.mtimeMs }
        : { dir: false, data: bytesToBase64(node.data), mtimeMs: node.mtimeMs };
      storage.setItem(key(path), JSON.stringify(entry));
    } catch (error) {
      host.console.warn("corefs: persist failed", path, error);
    }
  }

  const isDirectory = (path: string) => nodes.get(path)?.dir === true;
  const children = (path: string) => {
    const prefix = path === "/" ? "/" : `${path}/`;
    return [...nodes.keys()].filter(
      (candidate) =>
        candidate !== "/" && candidate.startsWith(prefix) && !candidate.slice(prefix.length).includes("/"),
    );
  };

  function putFile(path: string, data: Uint8Array): void {
    nodes.set(path, { dir: false, data, mtimeMs: host.now() });
    persist(path);
  }

  // A file to write: an existing file, or a new one under an existing directory.
  function writableFile(path: string): FsResult<Uint8Array> {
    const node = nodes.get(path);
    if (node?.dir) return fail("EISDIR", path);
    if (node) return done(node.data);
    const parent = parentPath(path);
    if (!isDirectory(parent)) return fail("ENOENT", parent);
    return done(new Uint8Array(0));
  }

  load();

  return {
    readFile(raw: string): FsResult<Uint8Array> {
      const path = normalizePath(raw);
      const node = nodes.get(path);
      if (!node) return fail("ENOENT", path);
      if (node.dir) return fail("EISDIR", path);
      return done(node.data.slice());
    },
    readTextFile(raw: string): FsResult<string> {
      const read = this.readFile(raw);
      return read.ok ? done(new TextDecoder().decode(read.value)) : read;
    },
    /** Replaces the file's content (creating it under an existing directory). */
    writeFile(raw: string, data: Uint8Array | string): FsResult<void> {
      const path = normalizePath(raw);
      const target = writableFile(path);
      if (!target.ok) return target;
      putFile(path, textBytes(data).slice());
      return done(undefined);
    },
    /** Writes at a byte position (the end of the file when omitted); a gap is zero-filled. */
    writeAt(raw: string, data: Uint8Array | string, position?: number): FsResult<number> {
      const path = normalizePath(raw);
      const target = writableFile(path);
      if (!target.ok) return target;
      const bytes = textBytes(data);
      const start = position ?? target.value.length;
      const grown = new Uint8Array(Math.max(target.value.length, start + bytes.length));
      grown.set(target.value);
      grown.set(bytes, start);
      putFile(path, grown);
      return done(bytes.length);
    },
    truncate(raw: string, length: number): FsResult<void> {
      const path = normalizePath(raw);
      const node = nodes.get(path);
      if (!node) return fail("ENOENT", path);
      if (node.dir) return fail("EISDIR", path);
      const cut = new Uint8Array(length);
      cut.set(node.data.subarray(0, length));
      putFile(path, cut);
      return done(undefined);
    },
    stat(raw: string): FsResult<FsStat> {
      const path = normalizePath(raw);
      const node = nodes.get(path);
      if (!node) return fail("ENOENT", path);
      return done({
        mode: node.dir ? DIRECTORY_MODE : FILE_MODE,
        size: node.dir ? 0 : node.data.length,
        mtimeMs: node.mtimeMs,
        isDirectory: node.dir,
        isFile: !node.dir,
      });
    },
    exists: (raw: string) => nodes.has(normalizePath(raw)),
    mkdir(raw: string): FsResult<void> {
      const path = normalizePath(raw);
      if (nodes.has(path)) return fail("EEXIST", path);
      const parent = parentPath(path);
      if (!isDirectory(parent)) return fail("ENOENT", parent);
      nodes.set(path, { dir: true, mtimeMs: host.now() });
      persist(path);
      return done(undefined);
    },
    rmdir(raw: string): FsResult<void> {
      const path = normalizePath(raw);
      const node = nodes.get(path);
      if (!node) return fail("ENOENT", path);
      if (!node.dir) return fail("ENOTDIR", path);
      if (children(path).length > 0) return fail("ENOTEMPTY", path);
      nodes.delete(path);
      persist(path);
      return done(undefined);
    },
    readdir(raw: string): FsResult<string[]> {
      const path = normalizePath(raw);
      const node = nodes.get(path);
      if (!node) return fail("ENOENT", path);
      if (!node.dir) return fail("ENOTDIR", path);
      return done(children(path).map((child) => child.slice(child.lastIndexOf("/") + 1)));
    },
    // Moves one node; a directory's entries keep their paths (the core renames files only).
    rename(rawFrom: string, rawTo: string): FsResult<void> {
      const from = normalizePath(rawFrom);
      const to = normalizePath(rawTo);
      const node = nodes.get(from);
      if (!node) return fail("ENOENT", from);
      if (from === to) return done(undefined);
      if (isDirectory(to)) return fail("EISDIR", to);
      const parent = parentPath(to);
      if (!isDirectory(parent)) return fail("ENOENT", parent);
      nodes.delete(from);
      nodes.set(to, node);
      persist(from);
      persist(to);
      return done(undefined);
    },
    unlink(raw: string): FsResult<void> {
      const path = normalizePath(raw);
      const node = nodes.get(path);
      if (!node) return fail("ENOENT", path);
      if (node.dir) return fail("EISDIR", path);
      nodes.delete(path);
      persist(path);
      return done(undefined);
    },
    /** The core's standard output (1) and standard error (2). */
    writeSync(fd: 1 | 2, bytes: Uint8Array | string): number {
      out[fd](bytes);
      return typeof bytes === "string" ? bytes.length : bytes.byteLength;
    },
    /** The last lines the core wrote, oldest first. */
    outputLines: (): readonly string[] => ring,
  };
}

export type CoreFs = ReturnType<typeof createCoreFs>;

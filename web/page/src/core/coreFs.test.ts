import { beforeEach, describe, expect, it } from "vitest";
import { createCoreFs, PERSIST_LIMIT_BYTES } from "./coreFs";

function fsWith(storage: Storage | null = localStorage) {
  const warnings: unknown[][] = [];
  const printed: string[] = [];
  const fs = createCoreFs({
    storage,
    now: () => 1000,
    console: {
      log: (line: string) => printed.push(line),
      error: (line: string) => printed.push(`E ${line}`),
      warn: (...items: unknown[]) => warnings.push(items),
    },
  });
  return { fs, warnings, printed };
}

const entry = (path: string) => localStorage.getItem(`zelquin-corefs:${path}`);

describe("core file system", () => {
  beforeEach(() => localStorage.clear());

  it("persists every node and loads it again on the next page load", () => {
    const { fs } = fsWith();
    expect(fs.mkdir("/e2ee").ok).toBe(true);
    expect(fs.writeFile("/e2ee/./alice/../device.json", '{"id":1}').ok).toBe(true);
    expect(JSON.parse(entry("/e2ee/device.json")!)).toEqual({
      dir: false,
      data: btoa('{"id":1}'),
      mtimeMs: 1000,
    });
    expect(JSON.parse(entry("/e2ee")!)).toEqual({ dir: true, mtimeMs: 1000 });
    expect(fs.rename("/e2ee/device.json", "/e2ee/device2.json").ok).toBe(true);
    expect(entry("/e2ee/device.json")).toBeNull();

    localStorage.setItem("zelquin-corefs:/broken", "{not json");
    const again = fsWith();
    expect(again.fs.readTextFile("/e2ee/device2.json")).toEqual({ ok: true, value: '{"id":1}' });
    expect(again.fs.readdir("/e2ee")).toEqual({ ok: true, value: ["device2.json"] });
    expect(again.warnings[0]?.[0]).toBe("corefs: dropping unreadable entry");
  });

  it("persists a file of exactly 1 MiB; one byte more lives in memory only and warns once for that path", () => {
    const { fs, warnings } = fsWith();
    expect(fs.writeFile("/big", new Uint8Array(PERSIST_LIMIT_BYTES)).ok).toBe(true);
    expect(entry("/big")).not.toBeNull();
    fs.writeAt("/big", new Uint8Array([7]));
    fs.writeAt("/big", new Uint8Array([8]));
    expect(entry("/big")).toBeNull();
    expect(warnings).toEqual([["corefs: /big exceeds 1048576 bytes, keeping it in memory only"]]);
    const read = fs.readFile("/big");
    expect(read.ok && read.value.length).toBe(PERSIST_LIMIT_BYTES + 2);
  });

  it("answers POSIX error codes naming the path", () => {
    const { fs } = fsWith();
    fs.mkdir("/d");
    fs.writeFile("/d/f", "x");
    const cases: Array<[string, { ok: boolean; error?: { message: string } }, string]> = [
      ["create in a missing directory", fs.writeFile("/missing/f", "x"), "ENOENT: /missing"],
      ["read a missing file", fs.readFile("/nope"), "ENOENT: /nope"],
      ["write over a directory", fs.writeFile("/d", "x"), "EISDIR: /d"],
      ["make an existing directory", fs.mkdir("/d"), "EEXIST: /d"],
      ["remove a non-empty directory", fs.rmdir("/d"), "ENOTEMPTY: /d"],
      ["remove a file as a directory", fs.rmdir("/d/f"), "ENOTDIR: /d/f"],
      ["unlink a directory", fs.unlink("/d"), "EISDIR: /d"],
      ["rename onto a directory", fs.rename("/d/f", "/d"), "EISDIR: /d"],
    ];
    for (const [what, result, message] of cases) expect(result.error?.message, what).toBe(message);
  });

  it("zero-fills a gap when writing beyond the end, and cuts or extends on truncate", () => {
    const { fs } = fsWith();
    fs.writeFile("/f", "ab");
    fs.writeAt("/f", "z", 4);
    expect(fs.readFile("/f")).toEqual({ ok: true, value: new Uint8Array([97, 98, 0, 0, 122]) });
    fs.truncate("/f", 1);
    expect(fs.stat("/f")).toMatchObject({ ok: true, value: { size: 1, mode: 32768 + 0o600, isFile: true } });
  });

  it("keeps working in memory without local storage", () => {
    const { fs, warnings } = fsWith(null);
    expect(warnings).toEqual([["corefs: localStorage unavailable, files will not persist"]]);
    fs.writeFile("/f", "x");
    expect(fs.readTextFile("/f")).toEqual({ ok: true, value: "x" });
  });

  it("keeps a node in memory when storage refuses it", () => {
    const full = {
      length: 0,
      key: () => null,
      getItem: () => null,
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
      removeItem: () => undefined,
      clear: () => undefined,
    } as Storage;
    const { fs, warnings } = fsWith(full);
    expect(fs.writeFile("/f", "x").ok).toBe(true);
    expect(warnings[0]?.slice(0, 2)).toEqual(["corefs: persist failed", "/f"]);
    expect(fs.readTextFile("/f")).toEqual({ ok: true, value: "x" });
  });

  it("passes complete output lines to the console and the ring; a partial line waits for its line feed", () => {
    const { fs, printed } = fsWith();
    fs.writeSync(1, "started\n");
    fs.writeSync(2, "panic: boom");
    expect(fs.outputLines()).toEqual(["started"]);
    fs.writeSync(2, "\ngoroutine 1\n");
    expect(fs.outputLines()).toEqual(["started", "! panic: boom", "! goroutine 1"]);
    expect(printed).toEqual(["started", "E panic: boom\ngoroutine 1"]);
  });
});

import { describe, expect, it } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { memoryFiles } from "../../tests/helpers/files.ts";
import { SentCache, type SentFiles } from "./sentCache.ts";

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (value: Uint8Array | undefined) => (value ? new TextDecoder().decode(value) : undefined);

function appending() {
  const files: SentFiles & { texts: Map<string, string>; appends: number } = Object.assign(memoryFiles(), {
    appends: 0,
    appendFile(path: string, data: string) {
      files.appends++;
      files.texts.set(path, (files.texts.get(path) ?? "") + data);
      return { ok: true as const };
    },
  });
  return files;
}

describe("sent cache", () => {
  it("appends one line per message and compacts the 513th to the newest 256", () => {
    const files = appending();
    const cache = new SentCache(files, "s", new FakeClock());
    for (let i = 1; i <= 512; i++) cache.remember("si_a_b", `m${i}`, 101, bytes(`t${i}`));
    expect(files.appends).toBe(512);
    expect(files.texts.get("s")?.split("\n").length).toBe(513);
    cache.remember("si_a_b", "m513", 101, bytes("t513"));
    expect(cache.size).toBe(256);
    expect(text(cache.lookup("si_a_b", "m258", 101))).toBe("t258");
    expect(cache.lookup("si_a_b", "m257", 101)).toBeUndefined();
    expect(files.texts.get("s")?.trimEnd().split("\n")).toHaveLength(256);
  });

  it("reloads the last 24 hours, later lines winning, and skips lines it cannot read", async () => {
    const clock = new FakeClock();
    const files = appending();
    const first = new SentCache(files, "s", clock);
    first.remember("si_a_b", "old", 101, bytes("old"));
    await clock.advance(86_400_001);
    first.remember("si_a_b", "m1", 101, bytes("one"));
    first.remember("si_a_b", "m1", 101, bytes("again"));
    files.texts.set(
      "s",
      `${files.texts.get("s")}not json\n{"c":"x","i":"","k":1,"t":${clock.now()},"v":""}\n`,
    );
    const second = new SentCache(files, "s", clock);
    expect(second.size).toBe(1);
    expect(text(second.lookup("si_a_b", "m1", 101))).toBe("again");
    expect(files.texts.get("s")?.trimEnd().split("\n")).toHaveLength(1);
  });

  it.each([
    ["its own conversation and type", "si_a_b", 101, "hi"],
    ["another conversation", "si_a_c", 101, undefined],
    ["another content type", "si_a_b", 102, undefined],
  ])("looks an entry up only in %s", (_name, conversationID, contentType, want) => {
    const cache = new SentCache(memoryFiles(), "s", new FakeClock());
    cache.remember("si_a_b", "m1", 101, bytes("hi"));
    expect(text(cache.lookup(conversationID, "m1", contentType))).toBe(want);
  });

  it("forgets a message deleted here, and rewrites the file when it cannot append", () => {
    const files = memoryFiles();
    const cache = new SentCache(files, "s", new FakeClock());
    cache.remember("si_a_b", "m1", 101, bytes("hi"));
    expect(files.texts.get("s")).toContain('"i":"m1"');
    cache.forget("m1");
    expect(cache.lookup("si_a_b", "m1", 101)).toBeUndefined();
    expect(files.texts.get("s")).toBe("");
  });
});

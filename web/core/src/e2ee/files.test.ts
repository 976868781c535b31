import { describe, expect, it } from "vitest";
import { filePath, RecordStore, stemFor } from "./files.ts";

describe("file names from ids", () => {
  it.each([
    ["a plain id keeps its name", "ada_1", undefined, "./e2ee_v1_ada_1.mls"],
    ["a retired identity joins user and device with a dot", "ada", "ada.0f0f", "./e2ee_v1_ada.0f0f.mls"],
    ["a slash or dots cannot leave the folder", "../x/y", undefined, "./e2ee_v1_%2E%2E%2Fx%2Fy.mls"],
    ["a dot inside a user id is not the joining one", "a.b", "a.b.d1", "./e2ee_v1_a%2Eb.d1.mls"],
    ["bytes beyond ASCII", "é", undefined, "./e2ee_v1_%C3%A9.mls"],
  ])("%s", (_name, userID, state, expected) => {
    expect(filePath("./", stemFor(userID, state), ".mls")).toBe(expected);
  });

  it("a store keeps server ids such as __proto__ as data and writes its keys in order", () => {
    const written = new Map<string, string>();
    const files = {
      readFile: () => ({ ok: true as const, value: new TextEncoder().encode('{"__proto__":{"g":1},"b":2}') }),
      writeFile: (path: string, data: Uint8Array | string) => (
        written.set(path, String(data)),
        { ok: true as const }
      ),
    };
    const store = new RecordStore(files, "x.groups");
    expect(store.get("__proto__")).toEqual({ g: 1 });
    store.set("a", 1);
    expect(written.get("x.groups")).toBe('{"__proto__":{"g":1},"a":1,"b":2}');
    // Byte order, not UTF-16 order: U+FF61 (EF BD A1) before U+1F600 (F0 9F 98 80), "10" before "9".
    store.set("\u{1F600}", 3);
    store.set("\uFF61", 4);
    store.set("9", 5);
    store.set("10", 6);
    expect(written.get("x.groups")).toBe(
      '{"10":6,"9":5,"__proto__":{"g":1},"a":1,"b":2,"\uFF61":4,"\u{1F600}":3}',
    );
  });
});

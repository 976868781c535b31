import { describe, expect, it } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { bytesToBase64 } from "../util/base64.ts";
import { bridge } from "./bridge.ts";
import { BATCH_MESSAGES, BATCH_TEXT, batchRuns, wasmEngine } from "./engine.ts";
import { frameList, parseMembersFrame, unframeList, unframeStaged } from "./frames.ts";

const bytes = (...values: number[]) => new Uint8Array(values);
const text = (value: string) => new TextEncoder().encode(value);
const u32 = (value: number) => bytes(value & 255, (value >> 8) & 255, (value >> 16) & 255, value >>> 24);
const answer = (data: unknown) => JSON.stringify({ errCode: 0, errMsg: "", data });
const errorOf = (result: { ok: boolean; error?: { text: string } }) =>
  result.ok ? "ok" : result.error?.text;

describe("framed lists and the records built on them", () => {
  const twelve = bytes(1, 0, 0, 0, 4, 0, 0, 0, 9, 8, 7, 6);
  it.each([
    ["12 bytes: count 1, length 4, four bytes", twelve, [[9, 8, 7, 6]]],
    ["one byte more", bytes(...twelve, 0), "e2ee: framed list has trailing bytes"],
    ["length 5 over four bytes", bytes(1, 0, 0, 0, 5, 0, 0, 0, 9, 8, 7, 6), "e2ee: framed list truncated"],
    ["three bytes", bytes(0, 0, 0), "e2ee: framed list truncated"],
    ["a count with no length behind it", bytes(2, 0, 0, 0, 0, 0, 0, 0), "e2ee: framed list truncated"],
    ["count 0", bytes(0, 0, 0, 0), []],
  ])("%s", (_name, input, expected) => {
    const list = unframeList(input);
    if (typeof expected === "string") expect(errorOf(list)).toBe(expected);
    else expect(list.ok && list.value.map((item) => [...item])).toEqual(expected);
  });

  it("a staged change needs exactly three items and hides the framing error", () => {
    const three = unframeStaged(frameList([bytes(1), bytes(), bytes(3, 3)]));
    expect(
      three.ok && [three.value.Commit, three.value.Welcome, three.value.GroupInfo].map((item) => [...item]),
    ).toEqual([[1], [], [3, 3]]);
    expect(errorOf(unframeStaged(frameList([bytes(1), bytes(2)])))).toBe("e2ee: malformed staged change");
    expect(errorOf(unframeStaged(bytes(3, 0, 0)))).toBe("e2ee: malformed staged change");
  });

  it.each([
    ["two colons split at the last", "ada:home:abc", "ada:home", "abc"],
    ["no colon: all user id", "ada", "ada", ""],
  ])("member identity with %s", (_name, identity, userID, deviceID) => {
    const members = parseMembersFrame(frameList([u32(7), text(identity), bytes(5)]));
    expect(members.ok && members.value).toEqual([
      { LeafIndex: 7, UserID: userID, DeviceID: deviceID, SignatureKey: bytes(5) },
    ]);
  });

  it.each([
    ["a count not a multiple of 3", frameList([u32(1), text("a:b")]), "e2ee: malformed members frame"],
    [
      "a leaf index of 3 bytes",
      frameList([bytes(1, 0, 0), text("a:b"), bytes()]),
      "e2ee: malformed member index",
    ],
  ])("members frame with %s fails", (_name, input, expected) => {
    expect(errorOf(parseMembersFrame(input))).toBe(expected);
  });
});

describe("the engine bridge", () => {
  const engineWith = (functions: Record<string, (...args: unknown[]) => unknown>, clock = new FakeClock()) =>
    wasmEngine({ global: functions, clock });

  it.each([
    ["a missing function", {}, "e2ee: window.zqMlsFingerprint is not installed"],
    [
      "data null where a blob is due",
      { zqMlsFingerprint: async () => answer(null) },
      "e2ee: bridge returned null, want base64 string",
    ],
    [
      "errCode 1 with an empty errMsg",
      { zqMlsFingerprint: async () => JSON.stringify({ errCode: 1, errMsg: "", data: null }) },
      "",
    ],
    [
      "a native failure text",
      {
        zqMlsFingerprint: async () =>
          JSON.stringify({ errCode: 1, errMsg: "e2ee: engine closed", data: null }),
      },
      "e2ee: engine closed",
    ],
    [
      "an answer that is not a text",
      { zqMlsFingerprint: async () => 5 },
      "e2ee: engine bridge returned no JSON",
    ],
    [
      "a rejection with a reason",
      { zqMlsFingerprint: () => Promise.reject(new Error("gone")) },
      "e2ee: engine bridge rejected: gone",
    ],
    [
      "a rejection without one",
      { zqMlsFingerprint: () => Promise.reject(undefined) },
      "e2ee: engine bridge rejected",
    ],
  ])("%s", async (_name, functions, expected) => {
    expect(errorOf(await engineWith(functions).Fingerprint(bytes(1)))).toBe(expected);
  });

  it("decodes each result kind and keeps the argument order of the table", async () => {
    const seen: unknown[][] = [];
    const record =
      (data: unknown) =>
      async (...args: unknown[]) => (seen.push(args), answer(data));
    const engine = engineWith({
      zqMlsGroupCreate: record({ welcome: bytesToBase64(bytes(1)), commit: bytesToBase64(bytes(2)) }),
      zqMlsGroupAdd: record({ welcome: bytesToBase64(bytes(1)), commit: bytesToBase64(bytes(2)) }),
      zqMlsGroupEpoch: record(7.9),
      zqMlsMergeStaged: record("3"),
      zqMlsHasStaged: record(1),
      zqMlsGenerateKeyPackages: record([bytesToBase64(bytes(4)), "%%"]),
      zqMlsExport: record(bytesToBase64(bytes(9))),
    });
    const created = await engine.CreateGroup(bytes(0xaa), [bytes(1, 2)]);
    expect(created.ok && created.value.map((item) => [...item])).toEqual([[1], [2]]);
    const added = await engine.AddMembers(bytes(0xaa), []);
    expect(added.ok && added.value.map((item) => [...item])).toEqual([[2], [1]]);
    expect(await engine.Epoch(bytes(1))).toEqual({ ok: true, value: 7 });
    expect(await engine.HasGroup(bytes(1))).toBe(true);
    expect(errorOf(await engine.MergeStaged(bytes(1)))).toBe(
      "e2ee: merge bridge returned string, want number",
    );
    expect(errorOf(await engine.HasStaged(bytes(1)))).toBe("e2ee: staged bridge returned number, want bool");
    expect(errorOf(await engine.GenerateKeyPackages(2))).toMatch(/^e2ee: bad key package base64: /);
    await engine.Export(bytes(1), "label", 32);
    expect(seen[0]).toEqual(["qg==", ["AQI="]]);
    expect(seen.at(-1)).toEqual(["AQ==", bytesToBase64(text("label")), 32]);
  });

  it("a 61-second answer is ignored: the call timed out and the next call gets its own answer", async () => {
    const clock = new FakeClock();
    const late: Array<(value: string) => void> = [];
    const host = {
      global: { zqMlsGroupEpoch: () => new Promise<string>((resolve) => late.push(resolve)) },
      clock,
    };
    const first = bridge(host, "zqMlsGroupEpoch", ["AQ=="]);
    await clock.advance(60_000);
    expect(errorOf(await first)).toBe("e2ee: engine bridge timed out");
    const second = bridge(host, "zqMlsGroupEpoch", ["AQ=="]);
    await clock.advance(1_000);
    late[0]?.(answer(1));
    late[1]?.(answer(2));
    expect(await second).toEqual({ ok: true, value: 2 });
  });

  it("Close drops every failure", async () => {
    await expect(engineWith({}).Close()).resolves.toBeUndefined();
  });

  it("keeps a group's epoch and fingerprint only until a call that can move a group ends", async () => {
    let epoch = 4;
    let asked = 0;
    let release = () => {};
    const engine = engineWith({
      zqMlsGroupEpoch: async () => (asked++, answer(epoch)),
      zqMlsFingerprint: async () => (asked++, answer(bytesToBase64(bytes(epoch)))),
      zqMlsEncrypt: async () => answer(bytesToBase64(bytes(1))),
      zqMlsProcessBatch: async () => answer([]),
      zqMlsMergeStaged: async () => {
        await new Promise<void>((resolve) => (release = resolve));
        epoch++;
        return answer(epoch);
      },
    });
    const read = async () => {
      const [at, print] = [await engine.Epoch(text("g#1")), await engine.Fingerprint(text("g#1"))];
      return [at.ok ? at.value : -1, print.ok ? print.value[0] : -1];
    };
    expect(await read()).toEqual([4, 4]);
    await engine.Encrypt(text("g#1"), bytes(0));
    await engine.ProcessBatch(text("g#1"), []);
    expect([await read(), asked]).toEqual([[4, 4], 2]);
    // A read that overlaps a merge is answered but not kept; the merge's end drops what was kept.
    const merging = engine.MergeStaged(text("g#1"));
    epoch++;
    expect(await engine.Epoch(text("h#1"))).toEqual({ ok: true, value: 5 });
    release();
    await merging;
    expect([await read(), asked]).toEqual([[6, 6], 5]);
  });
});

describe("batches cut to what one native request may carry", () => {
  const chars = (length: number) => "A".repeat(length);
  it.each([
    ["none: one empty call", [], [0]],
    ["2500 short ones", Array.from({ length: 2500 }, () => "AAAA"), [BATCH_MESSAGES, BATCH_MESSAGES, 500]],
    ["three of 5 MiB", [1, 2, 3].map(() => chars(5 << 20)), [2, 1]],
    ["exactly the text bound, then one more", [chars(BATCH_TEXT - 4), "AAAA", "AAAA"], [2, 1]],
    ["one past the text bound goes alone", ["AAAA", chars(BATCH_TEXT + 4), "AAAA"], [1, 1, 1]],
  ])("%s", (_name, messages, sizes) => {
    const runs = batchRuns(messages);
    expect(runs.map((run) => run.length)).toEqual(sizes);
    expect(runs.flat()).toEqual(messages);
  });

  it("answers every message in order; a run refused whole fails its own messages only", async () => {
    const calls: string[][] = [];
    let refused = 2; // the call refused whole
    const engine = wasmEngine({
      global: {
        zqMlsProcessBatch: async (_group: unknown, run: unknown) => {
          calls.push(run as string[]);
          if (calls.length === refused)
            return JSON.stringify({ errCode: 1, errMsg: "e2ee: refused", data: null });
          // Each answer carries its message back as the plaintext; the third run leaves its last one out.
          const items = (run as string[]).map((message) => ({
            kind: 1,
            epoch: 0,
            groupID: "Zw==",
            sender: "",
            plaintext: message,
          }));
          return answer(calls.length === 3 ? items.slice(0, -1) : items);
        },
      },
      clock: new FakeClock(),
    });
    const messages = Array.from({ length: 2500 }, (_, at) => bytes(at & 255, at >> 8));
    const opened = await engine.ProcessBatch(text("g"), messages);
    expect(calls.map((run) => run.length)).toEqual([1000, 1000, 500]);
    const items = opened.ok ? opened.value : [];
    expect(items).toHaveLength(2500);
    const outcome = (at: number) => {
      const item = items[at];
      return item?.ok ? [...item.value.Plaintext] : item?.error.text;
    };
    expect([0, 999, 1000, 1999, 2000, 2498, 2499].map(outcome)).toEqual([
      [0, 0],
      [999 & 255, 3],
      "e2ee: refused",
      "e2ee: refused",
      [2000 & 255, 7],
      [2498 & 255, 9],
      "e2ee: the engine left a payload unanswered",
    ]);
    // One run answers as it always did, a whole refusal included.
    refused = calls.length + 1;
    expect(errorOf(await engine.ProcessBatch(text("g"), messages.slice(0, 3)))).toBe("e2ee: refused");
  });
});

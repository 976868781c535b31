import { describe, expect, it } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { memoryFiles } from "../../tests/helpers/files.ts";
import {
  IsHiddenPlaceholder,
  IsPlaceholder,
  lockedContent,
  lockStateOf,
  PendingStore,
} from "./placeholders.ts";
import { ResendStore } from "./resends.ts";
import { redeliveredType, reportUnreadable } from "./ordered.ts";
import { emptyEnvelope } from "./envelope.ts";
import type { Manager } from "./manager.ts";
import { formatLine } from "../sdk/hostlog.ts";

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (value: Uint8Array) => new TextDecoder().decode(value);
const DAY = 86_400_000;

describe("placeholders", () => {
  it("writes the locked contents byte for byte", () => {
    expect(text(lockedContent("syncing"))).toBe(
      '{"content":"🔒 正在同步密钥\u2026 (Syncing keys\u2026)","zqLock":"syncing"}',
    );
    expect(text(lockedContent("joined"))).toBe(
      '{"content":"🔒 加入群聊前的消息 (Sent before you joined)","zqLock":"joined"}',
    );
  });

  it.each([
    ["a locked content", text(lockedContent("resend")), true, "resend"],
    ["the generic content", '{"content":"🔒 Encrypted message"}', true, undefined],
    [
      "the generic content with a blank after the colon",
      '{"content": "🔒 Encrypted message"}',
      false,
      undefined,
    ],
    ["the hidden content", '{"content":"🔒 Encrypted message","zqHidden":1}', true, undefined],
    [
      "the awaiting-admission content",
      '{"content":"🔒 等待主设备同步密钥 (Waiting for your phone to share the key)"}',
      true,
      undefined,
    ],
    ["an empty zqLock", '{"content":"x","zqLock":""}', false, undefined],
    ["a zqLock that is no text", '{"content":"x","zqLock":1}', false, undefined],
    ["text mentioning zqLock", '{"content":"\\"zqLock\\" is a key"}', false, undefined],
    ["an ordinary text", '{"content":"hello"}', false, undefined],
    ["not JSON", '"zqLock":"syncing', false, undefined],
  ])("%s", (_name, content, placeholder, state) => {
    expect(IsPlaceholder(content)).toBe(placeholder);
    expect(IsPlaceholder(bytes(content))).toBe(placeholder);
    expect(lockStateOf(content)).toBe(state);
  });

  it("tells the hidden content apart", () => {
    expect(IsHiddenPlaceholder('{"content":"🔒 Encrypted message","zqHidden":1}')).toBe(true);
    expect(IsHiddenPlaceholder('{"content":"🔒 Encrypted message"}')).toBe(false);
  });
});

describe("pending store", () => {
  const envelope = bytes('{"zqE2EE":1,"v":2,"payload":"AQ=="}');

  it("keeps 64 per conversation, 7 days and 256 in all, oldest first", async () => {
    const clock = new FakeClock();
    const store = new PendingStore(memoryFiles(), "p", clock);
    for (let i = 1; i <= 65; i++) store.add("si_a_b", `m${i}`, "a", 101, 2, 0, envelope);
    const ids = store.list("si_a_b").map((entry) => entry.c);
    expect([ids.length, ids[0], ids.at(-1)]).toEqual([64, "m2", "m65"]);

    store.add("sg_old", "o1", "a", 101, 2, 0, envelope);
    await clock.advance(8 * DAY);
    store.add("sg_new", "n1", "a", 101, 2, 0, envelope);
    expect(store.conversations()).toEqual(["sg_new"]);

    for (let c = 0; c < 4; c++)
      for (let i = 0; i < 64; i++) {
        store.add(`sg_${c}`, `c${c}m${i}`, "a", 101, 2, 0, envelope);
        await clock.advance(1);
      }
    // 257 entries: the oldest (sg_new's only entry) goes, and its conversation with it.
    expect(store.conversations()).toEqual(["sg_0", "sg_1", "sg_2", "sg_3"]);
    store.add("sg_4", "last", "a", 101, 2, 0, envelope);
    expect(store.list("sg_0")[0]?.c).toBe("c0m1");
  });

  it("updates an entry in place, keeps its time, and comes back from its file after flush", async () => {
    const clock = new FakeClock();
    const files = memoryFiles();
    const store = new PendingStore(files, "p", clock);
    store.add("si_a_b", "m1", "a", 101, 2, 1_000, envelope);
    const at = store.get("si_a_b", "m1")?.t;
    await clock.advance(5_000);
    store.add("si_a_b", "m1", "b", 102, 3, 0, bytes("{}"));
    expect(store.get("si_a_b", "m1")).toEqual({ c: "m1", k: 102, s: 3, v: "e30=", t: at, f: "b" });
    expect(files.texts.has("p")).toBe(false);
    store.flush();
    expect(new PendingStore(files, "p", clock).list("si_a_b")).toEqual(store.list("si_a_b"));
    store.remove("si_a_b", "m1");
    store.flush();
    expect(files.texts.get("p")).toBe("{}");
    expect(new PendingStore(memoryFiles({ p: "not json" }), "p", clock).conversations()).toEqual([]);
  });
});

describe("resend store", () => {
  it("files due wants oldest first, again 2 minutes after the first filing and twice as long after each next one up to 6 hours, afresh after a retry; drops 30-day-old wants on load", async () => {
    const clock = new FakeClock();
    const files = memoryFiles();
    const store = new ResendStore(files, "r", clock);
    const now = clock.now();
    const due = (at: number) => store.due("si_a_b", at).map((item) => item.clientMsgID);
    store.want("si_a_b", "late", "a", now - 1_000);
    store.want("si_a_b", "early", "a", now - 2_000);
    store.want("si_a_b", "old", "a", now - 31 * DAY);
    expect(due(now)).toEqual(["old", "early", "late"]);
    store.asked("si_a_b", ["early", "late"], now);
    store.want("si_a_b", "early", "a", 0);
    expect(store.get("si_a_b", "early")?.k).toBe(now);
    // The wait after each filing, from the first to the tenth, found where the two wants fall due.
    const waits: number[] = [];
    for (let filed = 1; filed <= 10; filed++) {
      const at = store.get("si_a_b", "early")?.k ?? 0;
      const wait = (store.nextDue("si_a_b") ?? 0) - at;
      expect([due(at + wait - 1), due(at + wait)]).toEqual([["old"], ["old", "early", "late"]]);
      waits.push(wait);
      store.asked("si_a_b", ["early", "late"], at + wait);
    }
    expect(waits.map((wait) => wait / 60_000)).toEqual([2, 4, 8, 16, 32, 64, 128, 256, 360, 360]);
    await clock.advance(DAY);
    store.again("si_a_b");
    expect(due(clock.now())).toHaveLength(3);
    store.asked("si_a_b", ["early"], clock.now());
    expect(store.nextDue("si_a_b")).toBe(clock.now() + 120_000);
    // How often a want was filed comes back from the file with it.
    store.asked("si_a_b", ["early"], clock.now());
    store.flush();
    const loaded = new ResendStore(files, "r", clock);
    expect([loaded.due("si_a_b", clock.now()), loaded.nextDue("si_a_b")]).toEqual([
      [{ clientMsgID: "late", authorUserID: "a" }],
      clock.now() + 240_000,
    ]);
  });
});

describe("a redelivery that does not open", () => {
  it("asks again at once only once per place it was sealed before; another at that place waits for the later ask, one after this device moved on asks at once again", () => {
    const clock = new FakeClock();
    const store = new ResendStore(memoryFiles(), "r", clock);
    store.want("si_a_b", "m1", "a", 1);
    const at = (g: number, step: number) => ({ g, step });
    const cases: Array<[string, ReturnType<typeof at>, ReturnType<typeof at> | undefined, string]> = [
      ["sealed before where this device stands", at(1, 1), at(1, 3), "now"],
      ["again sealed before that same place", at(1, 2), at(1, 3), "later"],
      ["sealed where this device stands", at(1, 3), at(1, 3), "later"],
      ["sealed before a place this device moved on to", at(1, 3), at(2, 1), "now"],
      ["this device holds no copy", at(1, 1), undefined, "later"],
    ];
    const answers = cases.map(([name, sealedAt, here]) => {
      store.asked("si_a_b", ["m1"], clock.now());
      const answer = store.unopened("si_a_b", "m1", sealedAt, here);
      // Whatever the answer, the want is filed again at the next sync.
      return [name, answer, store.get("si_a_b", "m1")?.k];
    });
    expect(answers).toEqual(cases.map(([name, , , answer]) => [name, answer, undefined]));
    expect(store.unopened("si_a_b", "unknown", at(1, 1), at(1, 3))).toBeUndefined();
  });
});

describe("unreadable reports", () => {
  it("logs three lines per conversation, then one that says there are more, then nothing", () => {
    const lines: string[] = [];
    const m = {
      unreadableSeen: new Map<string, number>(),
      deps: { hostlog: (format: string, ...args: unknown[]) => lines.push(formatLine(format, ...args)) },
    } as unknown as Manager;
    for (let seq = 1; seq <= 5; seq++) reportUnreadable(m, "sg_g", seq, seq === 2, 10, seq === 3 ? "m0" : "");
    reportUnreadable(m, "si_a_b", 9, false, 0, "");
    expect(lines).toEqual([
      'e2ee sg_g seq=1 own=false payload=10 redeliver="" could not be opened',
      'e2ee sg_g seq=2 own=true payload=10 redeliver="" could not be opened',
      'e2ee sg_g seq=3 own=false payload=10 redeliver="m0" could not be opened',
      "e2ee sg_g has more messages it cannot open; not logging each one",
      'e2ee si_a_b seq=9 own=false payload=0 redeliver="" could not be opened',
    ]);
  });
});

describe("a redelivery's content type", () => {
  it.each([
    ["an encryptable type", 102, 0, 102],
    ["the advanced text type", 117, 0, 117],
    ["a typing message", 113, 0, 0],
    ["a notification type", 1201, 0, 0],
    ["none, taken from the pending entry", 0, 105, 105],
    ["none, and the pending entry holds no encryptable type", 0, 1501, 0],
  ])("%s", (_name, ct, pendingType, want) => {
    const pendingMsgs = new PendingStore(memoryFiles(), "p", new FakeClock());
    if (pendingType) pendingMsgs.add("si_a_b", "m1", "a", pendingType, 2, 0, bytes("{}"));
    const env = { ...emptyEnvelope(), Redeliver: "m1", RedeliverType: ct };
    expect(redeliveredType({ pendingMsgs } as unknown as Manager, "si_a_b", env)).toBe(want);
  });
});

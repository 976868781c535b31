import { describe, expect, it } from "vitest";
import { menuEntries } from "./ContextMenu";
import { locationLink } from "./MessageContent";
import { placeMenu } from "./menuPlacement";
import type { Message } from "./records";
import { layoutThread, relayoutThread, type ThreadItem } from "./threadLayout";

const at = (day: number, hour: number) => new Date(2026, 11, day, hour).getTime();
const row = (id: string, sendID: string, sendTime: number, extra: Partial<Message> = {}): Message => ({
  clientMsgID: id,
  sendID,
  sendTime,
  contentType: 101,
  textElem: { content: id },
  ...extra,
});

describe("thread layout", () => {
  it("puts dividers on new days and breaks groups at days and system lines", () => {
    const items = layoutThread(
      [
        row("a1", "ann", at(1, 9)),
        row("a2", "ann", at(1, 10)),
        row("sys", "ann", at(1, 11), { contentType: 1510 }),
        row("a3", "ann", at(1, 12)),
        row("a4", "ann", at(2, 9)),
        row("me", "me", at(2, 10)),
      ],
      "me",
      true,
    );
    const shape = items.map((item) =>
      item.kind === "message"
        ? `${item.key}:${item.showAvatar ? "A" : "-"}${item.showSender ? "S" : "-"}${item.self ? "self" : ""}`
        : item.kind === "system"
          ? `sys`
          : "day",
    );
    expect(shape).toEqual(["day", "a1:AS", "a2:--", "sys", "a3:AS", "day", "a4:AS", "me:A-self"]);
  });

  it("draws the safety line only for a row this device inserted", () => {
    const safety = (extra: Partial<Message>) =>
      row("s", "me", at(1, 9), { contentType: 110, customElem: { data: '{"customType":933}' }, ...extra });
    expect(layoutThread([safety({})], "me", false)[1]).toMatchObject({ kind: "system", safety: true });
    expect(layoutThread([safety({ sendID: "peer", serverMsgID: "x" })], "me", false)[1]?.kind).toBe(
      "message",
    );
  });

  it("lays out the same message objects again for another signed-in user", () => {
    const entry = row("s", "me", at(1, 9), { contentType: 110, customElem: { data: '{"customType":933}' } });
    expect(layoutThread([entry], "me", false)[1]?.kind).toBe("system");
    // Another account of this desktop sees the same record as an ordinary row.
    expect(layoutThread([entry], "other", false)[1]?.kind).toBe("message");
    expect(layoutThread([entry], "me", false)[1]?.kind).toBe("system");
  });
});

describe("thread layout after messages are put before or after", () => {
  const sys = (id: string, time: number) => row(id, "ann", time, { contentType: 1510 });
  const kept = [row("k1", "ann", at(3, 9)), row("k2", "ann", at(3, 10)), row("k3", "me", at(3, 11))];
  // Each case: what is put before the kept messages, what after, whether a group; the layout must come
  // out as laying out the whole list again, the kept rows past the seam reused.
  it.each<[string, Message[], Message[], boolean]>([
    ["same day and sender: the seam's divider and avatar go", [row("o1", "ann", at(3, 8))], [], true],
    ["another day: the divider stays", [row("o1", "ann", at(2, 23))], [], true],
    ["same day, another sender: only the divider goes", [row("o1", "bob", at(3, 8))], [], true],
    [
      "a system line at the seam breaks the group",
      [row("o1", "ann", at(3, 7)), sys("o2", at(3, 8))],
      [],
      true,
    ],
    [
      "a page of days and senders, not a group",
      [row("o1", "me", at(1, 9)), row("o2", "ann", at(3, 1))],
      [],
      false,
    ],
    ["nothing put before", [], [], true],
    [
      "new messages after: same sender joins",
      [],
      [row("n1", "me", at(3, 12)), row("n2", "bob", at(4, 1))],
      true,
    ],
    ["after a new day, then a system line", [], [row("n1", "me", at(4, 12)), sys("n2", at(4, 13))], true],
  ])("%s", (_name, before, after, isGroup) => {
    for (const first of [kept, [sys("s0", at(3, 8)), ...kept]]) {
      const last = relayoutThread(null, first, "me", isGroup);
      const all = [...before, ...first, ...after];
      const next = relayoutThread(last, all, "me", isGroup);
      expect(next.items).toEqual(layoutThread(all, "me", isGroup));
      const k3 = (items: readonly ThreadItem[]) => items.find((item) => item.key === "k3");
      expect(k3(next.items)).toBe(k3(last.items));
    }
  });

  it("lays out again for another user, and keeps the layout of the same list", () => {
    const last = relayoutThread(null, kept, "me", true);
    expect(relayoutThread(last, kept, "me", true)).toBe(last);
    const other = relayoutThread(last, [row("o1", "ann", at(3, 8)), ...kept], "ann", true);
    expect(other.items).toEqual(layoutThread(other.messages, "ann", true));
    const trimmed = relayoutThread(last, kept.slice(1), "me", true);
    expect(trimmed.items).toEqual(layoutThread(kept.slice(1), "me", true));
  });
});

describe("message menu", () => {
  it.each([
    [row("t", "me", 0), true, ["reply", "forward", "select", "copy", "recall", "delete"]],
    [row("t", "me", 0, { status: 3 }), true, ["resend", "reply", "forward", "select", "copy", "delete"]],
    [
      row("t", "peer", 0, { textElem: { content: "🔒 Encrypted message" } }),
      false,
      ["lockDetails", "reply", "forward", "select", "copy", "delete"],
    ],
    [row("p", "peer", 0, { contentType: 102 }), false, ["reply", "forward", "select", "delete"]],
  ])("%#", (message, self, actions) => {
    expect(menuEntries(message, self).map((entry) => entry.action)).toEqual(actions);
  });

  it.each([
    [
      { x: 100, y: 100 },
      { x: 100, y: 100 },
    ],
    [
      { x: 990, y: 700 },
      { x: 1024 - 160 - 8, y: 700 - 200 },
    ],
    [
      { x: 2, y: 150 },
      { x: 8, y: 150 },
    ],
    [
      { x: 2, y: 600 },
      { x: 8, y: 400 },
    ],
  ])("placed from %o at %o", (point, placed) => {
    expect(placeMenu(point, { width: 160, height: 200 }, { width: 1024, height: 726 })).toEqual(placed);
  });

  it("links locations only from finite numbers", () => {
    expect(locationLink(52.5, 13.4)).toBe("https://www.openstreetmap.org/search?query=52.5%2C13.4");
    expect(locationLink("52.5", 13.4)).toBeNull();
    expect(locationLink(Number.NaN, 1)).toBeNull();
  });
});

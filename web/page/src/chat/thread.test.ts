import { describe, expect, it } from "vitest";
import { menuEntries } from "./ContextMenu";
import { locationLink } from "./MessageContent";
import { placeMenu } from "./menuPlacement";
import type { Message } from "./records";
import { layoutThread } from "./threadLayout";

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

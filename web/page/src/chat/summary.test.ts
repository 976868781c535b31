import { describe, expect, it } from "vitest";
import { translate } from "../i18n/locale";
import { formatClock, formatDay, formatDuration, formatSize } from "./formats";
import { createPreviewStore } from "./previewStore";
import type { Message } from "./records";
import { isLockedPlaceholder, isSafetyChangeEntry, messageSummary, systemLineText } from "./summary";

const context = { t: translate, selfID: "me" };
const message = (fields: Partial<Message>): Message => ({ clientMsgID: "m", sendID: "a", ...fields });
const notice = (contentType: number, detail: unknown) =>
  message({
    contentType,
    notificationElem: { detail: typeof detail === "string" ? detail : JSON.stringify(detail) },
  });
const users = (...names: string[]) => names.map((nickname) => ({ userID: nickname.toLowerCase(), nickname }));

describe("system lines", () => {
  it.each([
    [
      notice(1508, { opUser: users("Op")[0], kickedUserList: users("A", "B", "C", "D", "E") }),
      "Op removed A、B、C…",
    ],
    [
      notice(1508, { opUser: { userID: "me" }, kickedUserList: [{ userID: "me", nickname: "Me" }] }),
      "You removed you",
    ],
    [notice(1508, { opUser: users("Ben")[0], kickedUserList: [{ userID: "me" }] }), "Ben removed you"],
    [
      notice(1509, { opUser: users("Ben")[0], invitedUserList: [...users("A"), { userID: "me" }] }),
      "Ben invited A、you",
    ],
    [notice(1504, { quitUser: { userID: "me" } }), "You left the group"],
    [
      notice(1507, { opUser: users("Ben")[0], newGroupOwner: { userID: "me" } }),
      "Ben transferred ownership to you",
    ],
    [notice(1509, { opUser: users("Op")[0], invitedUserList: [] }), "Op invited someone"],
    [notice(1507, { opUser: { userID: "x" }, newGroupOwner: users("B")[0] }), "x transferred ownership to B"],
    [notice(1201, {}), "You are now friends"],
    [notice(1400, { notificationName: "Billing" }), "Billing"],
    [notice(2101, { revokerNickname: "Rev" }), "Rev recalled a message"],
    [{ ...notice(2101, {}), senderNickname: "Sender" }, "Sender recalled a message"],
    [notice(1999, "plain words"), "plain words"],
    [notice(1999, ' {"a":1}'), "Notification"],
    [notice(1501, "{broken"), "Someone created the group"],
  ])("%#: %s", (row, line) => {
    expect(systemLineText(row, context)).toBe(line);
  });
});

describe("summaries", () => {
  it.each([
    [message({ contentType: 101, textElem: { content: "hi" } }), "hi"],
    [
      message({
        contentType: 106,
        atTextElem: { text: "@u7 hello @u8", atUsersInfo: [{ atUserID: "u7", groupNickname: "Kim" }] },
      }),
      "@Kim hello @u8",
    ],
    [message({ contentType: 114, quoteElem: { text: "answer" } }), "answer"],
    [message({ contentType: 108, cardElem: { nickname: "Bo" } }), "[Contact] Bo"],
    [message({ contentType: 109, locationElem: {} }), "[Location]"],
    [message({ contentType: 105, fileElem: { fileName: "a.pdf" } }), "[File] a.pdf"],
    [message({ contentType: 102, ex: JSON.stringify({ caption: "sea" }) }), "[Photo] sea"],
    [message({ contentType: 104, ex: "{bad" }), "[Video]"],
    [message({ contentType: 110, customElem: { data: '{"customType":934}' } }), ""],
    [message({ contentType: 110, customElem: { data: '{"customType":"botChatAction"}' } }), ""],
    [message({ contentType: 110, customElem: { data: "x", description: "Album" } }), "Album"],
    [message({ contentType: 115 }), "[Sticker]"],
    [message({ contentType: 117 }), "[Message]"],
  ])("%#: %s", (row, summary) => {
    expect(messageSummary(row, context)).toBe(summary);
  });

  it("tells locked placeholders and this device's safety lines apart from look-alikes", () => {
    const locked = (content: string) =>
      isLockedPlaceholder(message({ contentType: 101, textElem: { content } }));
    expect(locked("🔒 Encrypted message")).toBe(true);
    expect(locked("🔒 正在同步密钥… (Syncing keys…)")).toBe(true);
    expect(locked("🔒 Encrypted message!")).toBe(false);
    const safety = (fields: Partial<Message>) =>
      message({
        contentType: 110,
        customElem: { data: '{"customType":933,"data":{"name":"B"}}' },
        ...fields,
      });
    expect(isSafetyChangeEntry(safety({ sendID: "me" }), "me")).toBe(true);
    expect(isSafetyChangeEntry(safety({ sendID: "me", serverMsgID: "s1" }), "me")).toBe(false);
    expect(isSafetyChangeEntry(safety({ sendID: "peer" }), "me")).toBe(false);
  });
});

describe("formats", () => {
  it.each([
    [undefined, "0 B"],
    [-5, "0 B"],
    [0, "0 B"],
    [900, "900 B"],
    [1536, "1.5 KB"],
    [10240, "10 KB"],
    [3.2 * 1024 * 1024, "3.2 MB"],
    [5 * 1024 ** 5, "5120 TB"],
  ])("formatSize(%s) = %s", (bytes, shown) => {
    expect(formatSize(bytes)).toBe(shown);
  });

  it("formats durations and day names", () => {
    expect([7, 750, -3, 59.6].map(formatDuration)).toEqual(["0:07", "12:30", "0:00", "1:00"]);
    const now = new Date(2026, 11, 14, 9, 0).getTime();
    expect(formatDay(new Date(2026, 11, 14, 0, 1).getTime(), now)).toBe("Today");
    expect(formatDay(new Date(2026, 11, 13, 23, 59).getTime(), now)).toBe("Yesterday");
    expect(formatDay(new Date(2025, 0, 2).getTime(), now, "en-US")).toBe("Jan 2, 2025");
    expect(formatDay(new Date(2026, 0, 2).getTime(), now, "en-US")).toBe("Jan 2");
    // Formatters are kept per locale and style: each call still answers in its own.
    expect(formatDay(new Date(2026, 0, 2).getTime(), now, "de-DE")).toBe("2. Jan.");
    const morning = new Date(2026, 11, 14, 9, 5).getTime();
    expect(["en-US", "de-DE", "en-US"].map((locale) => formatClock(morning, locale))).toEqual([
      "09:05 AM",
      "09:05",
      "09:05 AM",
    ]);
  });

  it("empties the preview map once it holds more than 500 keys", () => {
    const previews = createPreviewStore();
    for (let i = 0; i <= 500; i++) previews.set(`k${i}`, "x");
    expect(previews.get("k0")).toBe("x");
    previews.set("new", "y");
    expect(previews.get("k0")).toBeUndefined();
    expect(previews.get("new")).toBe("y");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createToastStore } from "./toastStore";
import { avatarColor, avatarLetter, AVATAR_PALETTE } from "./avatarLook";

describe("toast", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("replaces a visible toast and restarts its 3,200 ms timer", () => {
    const toast = createToastStore();
    toast.show("first");
    vi.advanceTimersByTime(3000);
    toast.show("second");
    vi.advanceTimersByTime(3000);
    expect(toast.store.get().text).toBe("second");
    vi.advanceTimersByTime(200);
    expect(toast.store.get().text).toBe("");
  });

  it("ignores an empty text and keeps an alert until dismissed", () => {
    const toast = createToastStore();
    toast.show("careful", true);
    toast.show("");
    vi.advanceTimersByTime(60_000);
    expect(toast.store.get()).toEqual({ text: "careful", alert: true });
    toast.dismiss();
    expect(toast.store.get().text).toBe("");
  });

  it("does not let an earlier toast's timer hide a later alert", () => {
    const toast = createToastStore();
    toast.show("brief");
    toast.show("stay", true);
    vi.advanceTimersByTime(5000);
    expect(toast.store.get().text).toBe("stay");
  });
});

describe("avatar look", () => {
  it("upper-cases the first letter and uses ? for no name", () => {
    expect(avatarLetter("alice")).toBe("A");
    expect(avatarLetter("")).toBe("?");
    expect(avatarLetter("张三")).toBe("张");
  });

  it("picks the colour by the name's hash, the same every time", () => {
    // h = 97 for "a" → entry 7; "ab": 97 × 31 + 98 = 3105 → entry 5.
    expect(avatarColor("a")).toBe(AVATAR_PALETTE[7]);
    expect(avatarColor("ab")).toBe(AVATAR_PALETTE[5]);
    expect(avatarColor("")).toBe(avatarColor("?"));
    // Long names wrap the hash modulo 2^32; the reference uses exact big-integer arithmetic.
    const long = "a-rather-long-name-that-wraps-the-32-bit-hash-several-times-张三李四";
    let h = 0n;
    for (let i = 0; i < long.length; i++) h = (h * 31n + BigInt(long.charCodeAt(i))) % 2n ** 32n;
    expect(avatarColor(long)).toBe(AVATAR_PALETTE[Number(h % 10n)]);
  });
});

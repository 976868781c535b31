import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { EMOJI_CATEGORIES, insertAtCaret } from "./emoji";
import { EmojiPicker } from "./EmojiPicker";

describe("emoji insertion", () => {
  it.each([
    ["at the caret after an emoji", "a👍b", "❤️", 3, 3, "a👍❤️b", 5],
    ["over a selection", "hello world", "😀", 6, 11, "hello 😀", 8],
    ["a reversed selection", "abc", "🐶", 2, 1, "a🐶c", 3],
    ["past the end", "ab", "✅", 9, 9, "ab✅", 3],
  ])("%s", (_case, text, emoji, start, end, expected, caret) => {
    expect(insertAtCaret(text, emoji, start, end)).toEqual({ text: expected, caret });
  });

  it("holds the seven categories with variation selectors kept whole", () => {
    expect(EMOJI_CATEGORIES.map((category) => category.name)).toEqual([
      "Smileys",
      "Gestures",
      "Hearts",
      "Animals",
      "Food",
      "Activities",
      "Symbols",
    ]);
    expect(EMOJI_CATEGORIES[2]!.entries[0]).toBe("\u2764\uFE0F");
    expect(EMOJI_CATEGORIES.every((category) => category.entries.every((entry) => entry.trim() !== ""))).toBe(
      true,
    );
  });
});

describe("EmojiPicker", () => {
  it("picks three in a row, switches by tab, and closes on a press outside", async () => {
    const root = document.createElement("div");
    document.body.appendChild(root);
    const picked: string[] = [];
    const close = vi.fn();
    await act(() => render(<EmojiPicker pick={(emoji) => picked.push(emoji)} close={close} />, root));
    const grid = () => [...root.querySelectorAll(".emoji")] as HTMLButtonElement[];
    for (const index of [0, 1, 9]) await act(() => grid()[index]!.click());
    expect(picked).toEqual(["😀", "😁", "😌"]);
    expect(close).not.toHaveBeenCalled();

    await act(() => (root.querySelector("[title='Symbols']") as HTMLButtonElement).click());
    expect(grid()[0]!.textContent).toBe("✅");
    await act(() => void document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(close).toHaveBeenCalledTimes(1);
    await act(() => render(null, root));
    root.remove();
  });
});

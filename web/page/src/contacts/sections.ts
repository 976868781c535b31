// Letter sections of names: one pinyin collation (built once; a collator per comparison is slow) orders
// the keys, and each key files under its initial letter, with "#" for digits, symbols and empty keys.

const collator = new Intl.Collator("zh-u-co-pinyin", { numeric: true, sensitivity: "base" });
export const compareKeys = collator.compare;

const LETTERS_DOWN = [..."ZYXWVUTSRQPONMLKJIHGFEDCBA"];

// In this collation every Han character sorts before "A", so comparing one against Latin letters files
// it under "#". Instead it is compared against the first Han character of each pinyin initial (no
// syllable begins with I, U or V); these stand first in the ICU versions of Node, Chromium and WebKitGTK
// alike (吖, for one, moved between versions).
const HAN_BOUNDARIES: ReadonlyArray<readonly [string, string]> = [
  ["A", "阿"],
  ["B", "八"],
  ["C", "嚓"],
  ["D", "哒"],
  ["E", "妸"],
  ["F", "发"],
  ["G", "旮"],
  ["H", "哈"],
  ["J", "讥"],
  ["K", "咔"],
  ["L", "垃"],
  ["M", "妈"],
  ["N", "拏"],
  ["O", "噢"],
  ["P", "妑"],
  ["Q", "七"],
  ["R", "呥"],
  ["S", "仨"],
  ["T", "他"],
  ["W", "屲"],
  ["X", "夕"],
  ["Y", "丫"],
  ["Z", "帀"],
];

const HAN = /\p{Script=Han}/u;

export function initialLetter(key: string): string {
  const first = key.trim().charAt(0);
  if (first === "") return "#";
  const code = first.charCodeAt(0);
  if (code < 0x80) return /[A-Za-z]/.test(first) ? first.toUpperCase() : "#";
  if (HAN.test(first)) {
    let letter = "#";
    for (const [candidate, boundary] of HAN_BOUNDARIES) {
      if (collator.compare(first, boundary) < 0) break;
      letter = candidate;
    }
    return letter;
  }
  return LETTERS_DOWN.find((letter) => collator.compare(first, letter) >= 0) ?? "#";
}

export interface Section<T> {
  letter: string;
  items: T[];
}

// Sorted by key, then grouped by initial letter: a Latin and a Chinese name of one initial share one
// section (they are apart in the collation's order), letters in order, "#" last.
export function sectionsByLetter<T>(items: readonly T[], keyOf: (item: T) => string): Section<T>[] {
  const keyed = items.map((item) => ({ item, key: keyOf(item) || "" }));
  keyed.sort((a, b) => collator.compare(a.key, b.key));
  const byLetter = new Map<string, T[]>();
  // The letter depends on the first character only; names share few of them (surnames above all).
  const letterOf = new Map<string, string>();
  for (const { item, key } of keyed) {
    const first = key.trim().charAt(0);
    let letter = letterOf.get(first);
    if (letter === undefined) {
      letter = initialLetter(first);
      letterOf.set(first, letter);
    }
    const held = byLetter.get(letter);
    if (held) held.push(item);
    else byLetter.set(letter, [item]);
  }
  return [...byLetter.entries()]
    .map(([letter, sectionItems]) => ({ letter, items: sectionItems }))
    .sort((a, b) => (a.letter === "#" ? 1 : b.letter === "#" ? -1 : a.letter < b.letter ? -1 : 1));
}

/** The first `limit` items of the sections, in their sections (a long list's first screenful). */
export function firstOfSections<T>(sections: readonly Section<T>[], limit: number): Section<T>[] {
  const shown: Section<T>[] = [];
  let left = limit;
  for (const section of sections) {
    if (left <= 0) break;
    shown.push(section.items.length <= left ? section : { ...section, items: section.items.slice(0, left) });
    left -= section.items.length;
  }
  return shown;
}

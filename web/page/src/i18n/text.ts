import { en, type TextKey } from "./en";
import { zhHans } from "./zhHans";

export type Locale = "en" | "zh-Hans";
export type { TextKey };

export const textTables: Record<Locale, Readonly<Partial<Record<string, string>>>> = {
  en,
  "zh-Hans": zhHans,
};

// Replaces each "%s", left to right, by the next value; a missing value gives the empty text.
export function fillPlaceholders(text: string, ...values: Array<string | number>): string {
  let next = 0;
  return text.replace(/%s/g, () => {
    const value = values[next++];
    return value === undefined ? "" : String(value);
  });
}

// The text of a key in the given locale, else the English text, else the key itself.
export function lookupText(
  locale: Locale,
  key: string,
  tables: Record<Locale, Readonly<Partial<Record<string, string>>>> = textTables,
): string {
  return tables[locale][key] ?? tables.en[key] ?? key;
}

import { describe, expect, it } from "vitest";
import { en } from "./en";
import { zhHans } from "./zhHans";
import { fillPlaceholders, lookupText } from "./text";
import { parseLocaleSetting, resolveLocale } from "./locale";

const placeholders = (text: string) => text.split("%s").length - 1;

// The keys whose texts take values, with how many.
const PLACEHOLDER_KEYS: Record<string, number> = {
  account_limit: 1,
  notif_group_created: 1,
  notif_group_info_updated: 1,
  notif_group_name_updated: 1,
  notif_announcement_updated: 1,
  notif_owner_transferred: 2,
  notif_member_quit: 1,
  notif_member_kicked: 2,
  notif_member_invited: 2,
  notif_member_enter: 1,
  notif_group_dismissed: 1,
  notif_group_muted: 1,
  notif_group_cancel_muted: 1,
  notif_member_muted: 2,
  notif_member_cancel_muted: 2,
  notif_recalled: 1,
  session_ended_new_primary: 1,
  session_ended_signed_out: 1,
  update_title_v: 1,
  update_available: 2,
  update_uptodate: 1,
  e2ee_lock_sealed_at: 1,
  e2ee_lock_held_here: 1,
  e2ee_safety_changed: 1,
  e2ee_devices_registered: 1,
  linked_devices_last_active: 1,
  linked_devices_terminated: 1,
  days_n: 1,
};

const PRODUCT_KEYS = [
  "core_stopped",
  "update_available",
  "update_dont_close",
  "update_installing",
  "e2ee_verify_footer",
  "e2ee_safety_changed_tip",
];

describe("text tables", () => {
  it("hold the same 301 keys in the same order, every text non-empty", () => {
    expect(Object.keys(en)).toHaveLength(301);
    expect(Object.keys(zhHans)).toEqual(Object.keys(en));
    for (const table of [en, zhHans] as Array<Record<string, string>>) {
      for (const [key, text] of Object.entries(table)) expect(text.trim(), key).not.toBe("");
    }
  });

  it("put placeholders only where values are given, as many in both languages", () => {
    const counted = (table: Record<string, string>) =>
      Object.fromEntries(
        Object.entries(table)
          .filter(([, text]) => placeholders(text) > 0)
          .map(([key, text]) => [key, placeholders(text)]),
      );
    expect(counted(en)).toEqual(PLACEHOLDER_KEYS);
    expect(counted(zhHans)).toEqual(PLACEHOLDER_KEYS);
  });

  it("name the product in exactly six keys of each language", () => {
    for (const table of [en, zhHans] as Array<Record<string, string>>) {
      const naming = Object.keys(table).filter((key) => table[key]!.includes("Zelquin"));
      expect(naming.sort()).toEqual([...PRODUCT_KEYS].sort());
    }
  });

  it("quote the texts other screens depend on", () => {
    expect(en.signing_in).toBe("Signing in — connecting…");
    expect(en.confirm).toBe("Confirm");
    expect(en.waiting_for_phone).toBe("Waiting for your phone to admit this desktop. Try again in a moment.");
    expect(fillPlaceholders(en.account_limit, 20)).toBe("You can stay signed in to 20 accounts at once.");
  });

  it("write the Chinese texts in Chinese", () => {
    const han = /\p{Script=Han}/u;
    const withoutHan = Object.entries(zhHans).filter(([, text]) => !han.test(text));
    expect(withoutHan).toEqual([]);
  });
});

describe("fillPlaceholders", () => {
  it.each([
    ["%s removed %s", ["Ann", "Bo"], "Ann removed Bo"],
    ["%s removed %s", ["Ann"], "Ann removed "],
    ["%s days", [7], "7 days"],
    ["no values", ["x"], "no values"],
    ["%s%s", ["%s", "b"], "%sb"],
  ])("%j with %j", (text, values, expected) => {
    expect(fillPlaceholders(text, ...values)).toBe(expected);
  });
});

describe("lookupText", () => {
  const tables = { en: { save: "Save", only_en: "English only" }, "zh-Hans": { save: "保存" } };

  it.each([
    ["zh-Hans", "save", "保存"],
    ["zh-Hans", "only_en", "English only"],
    ["zh-Hans", "nowhere", "nowhere"],
    ["en", "save", "Save"],
  ] as const)("%s %s", (locale, key, expected) => {
    expect(lookupText(locale, key, tables)).toBe(expected);
  });
});

describe("language setting", () => {
  it.each([
    ["en", "en"],
    ["zh-Hans", "zh-Hans"],
    ["system", "system"],
    ["zh", "system"],
    ["", "system"],
    [null, "system"],
  ])("stored %j counts as %s", (stored, expected) => {
    expect(parseLocaleSetting(stored)).toBe(expected);
  });

  it.each([
    ["system", "zh-CN", "zh-Hans"],
    ["system", "ZH-tw", "zh-Hans"],
    ["system", "en-US", "en"],
    ["system", "", "en"],
    ["system", undefined, "en"],
    ["en", "zh-CN", "en"],
    ["zh-Hans", "en-US", "zh-Hans"],
  ] as const)("%s with webview language %j resolves to %s", (setting, language, expected) => {
    expect(resolveLocale(setting, language)).toBe(expected);
  });
});

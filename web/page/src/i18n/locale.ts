import { createStore, useStore } from "../store/store";
import { readKey, writeKey } from "../storage";
import { StorageKeys } from "../storageKeys";
import { lookupText, type Locale, type TextKey } from "./text";

export type LocaleSetting = "system" | Locale;

// The language choices, in the order they are offered.
export const languageChoices: ReadonlyArray<{ code: LocaleSetting; label: string }> = [
  { code: "system", label: "Follow System" },
  { code: "en", label: "English" },
  { code: "zh-Hans", label: "中文" },
];

export function parseLocaleSetting(stored: string | null): LocaleSetting {
  return stored === "en" || stored === "zh-Hans" || stored === "system" ? stored : "system";
}

export function resolveLocale(setting: LocaleSetting, webviewLanguage: string | undefined): Locale {
  if (setting !== "system") return setting;
  return (webviewLanguage || "en").toLowerCase().startsWith("zh") ? "zh-Hans" : "en";
}

function webviewLanguage(): string | undefined {
  return globalThis.navigator?.language;
}

function applyToDocument(locale: Locale): void {
  if (globalThis.document) document.documentElement.lang = locale;
}

const initialSetting = parseLocaleSetting(readKey(StorageKeys.locale));
const initialLocale = resolveLocale(initialSetting, webviewLanguage());
applyToDocument(initialLocale);

export const localeStore = createStore<{ setting: LocaleSetting; locale: Locale }>({
  setting: initialSetting,
  locale: initialLocale,
});

let systemListener: (() => void) | null = null;

function followSystemLanguage(on: boolean): void {
  if (systemListener) {
    globalThis.removeEventListener?.("languagechange", systemListener);
    systemListener = null;
  }
  if (on && globalThis.addEventListener) {
    systemListener = () => setLocale("system");
    globalThis.addEventListener("languagechange", systemListener);
  }
}

export function setLocale(setting: LocaleSetting): void {
  writeKey(StorageKeys.locale, setting);
  const locale = resolveLocale(setting, webviewLanguage());
  applyToDocument(locale);
  localeStore.set({ setting, locale });
  followSystemLanguage(setting === "system");
}

// Started once by the root component: while the setting is "system", a change of the webview's
// language re-applies it.
export function startLanguageListener(): () => void {
  followSystemLanguage(localeStore.get().setting === "system");
  return () => followSystemLanguage(false);
}

// Non-component form: the text in the current locale.
export function translate(key: TextKey): string {
  return lookupText(localeStore.get().locale, key);
}

// Component form: re-renders on a language change.
export function useTranslate(): (key: TextKey) => string {
  const locale = useStore(localeStore, (state) => state.locale);
  return (key) => lookupText(locale, key);
}

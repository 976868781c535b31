import { afterEach, describe, expect, it, vi } from "vitest";
import { localeStore, setLocale, startLanguageListener, translate } from "./locale";

describe("setLocale", () => {
  afterEach(() => vi.restoreAllMocks());

  it("stores the setting, switches the texts and follows the webview only while on system", () => {
    const language = vi.spyOn(navigator, "language", "get").mockReturnValue("en-US");
    const stop = startLanguageListener();

    setLocale("zh-Hans");
    expect(localStorage.getItem("zelquin.locale")).toBe("zh-Hans");
    expect(document.documentElement.lang).toBe("zh-Hans");
    expect(translate("confirm")).toBe("确定");

    setLocale("system");
    expect(localeStore.get()).toEqual({ setting: "system", locale: "en" });
    language.mockReturnValue("zh-CN");
    window.dispatchEvent(new Event("languagechange"));
    expect(localeStore.get().locale).toBe("zh-Hans");

    setLocale("en");
    language.mockReturnValue("zh-TW");
    window.dispatchEvent(new Event("languagechange"));
    expect(localeStore.get()).toEqual({ setting: "en", locale: "en" });
    expect(translate("confirm")).toBe("Confirm");
    stop();
  });
});

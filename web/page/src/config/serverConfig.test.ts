import { beforeEach, describe, expect, it } from "vitest";
import {
  defaultServerConfig,
  deriveServerUrls,
  ipPresetServerConfig,
  isIPv4Address,
  loadServerConfig,
  saveServerConfig,
  serverConfigFor,
} from "./serverConfig";

const KEY = "zelquin.serverConfig";

describe("isIPv4Address", () => {
  it.each([
    ["127.0.0.1", true],
    ["  10.0.0.7 ", true],
    ["999.1.1.1", true],
    ["1.2.3", false],
    ["1.2.3.4.5", false],
    ["1.2.3.1234", false],
    ["api.example.com", false],
    ["1.2.3.a", false],
    ["", false],
  ])("%j -> %s", (text, expected) => {
    expect(isIPv4Address(text)).toBe(expected);
  });
});

describe("deriveServerUrls", () => {
  it.each([
    ["example.org", "https://api.example.org", "https://im-api.example.org", "wss://ws.example.org"],
    ["ws.example.org", "https://api.example.org", "https://im-api.example.org", "wss://ws.example.org"],
    ["api.example.org", "https://api.example.org", "https://im-api.example.org", "wss://ws.example.org"],
    [
      " im-api.api.example.org ",
      "https://api.api.example.org",
      "https://im-api.api.example.org",
      "wss://ws.api.example.org",
    ],
    [" 10.1.2.3 ", "http://10.1.2.3:10008", "http://10.1.2.3:10002", "ws://10.1.2.3:10001"],
  ])("%j", (address, authUrl, imApiUrl, imWsUrl) => {
    expect(deriveServerUrls(address)).toEqual({ authUrl, imApiUrl, imWsUrl });
  });

  it("builds a configuration from the trimmed address", () => {
    expect(serverConfigFor("  chat.example.org ", 6)).toEqual({
      serverIP: "chat.example.org",
      authUrl: "https://api.chat.example.org",
      imApiUrl: "https://im-api.chat.example.org",
      imWsUrl: "wss://ws.chat.example.org",
      logLevel: 6,
    });
    expect(defaultServerConfig.serverIP.startsWith("api.")).toBe(true);
    expect(isIPv4Address(ipPresetServerConfig.serverIP)).toBe(true);
  });
});

describe("loadServerConfig", () => {
  beforeEach(() => localStorage.clear());
  const stored = () => JSON.parse(localStorage.getItem(KEY) ?? "null");

  it("gives the default without writing when nothing or garbage is stored", () => {
    expect(loadServerConfig()).toEqual(defaultServerConfig);
    expect(localStorage.getItem(KEY)).toBeNull();
    localStorage.setItem(KEY, "{not json");
    expect(loadServerConfig()).toEqual(defaultServerConfig);
    expect(localStorage.getItem(KEY)).toBe("{not json");
  });

  it("fills empty or missing fields from the default, field by field", () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ version: 4, serverIP: "chat.example.org", authUrl: "", logLevel: "6" }),
    );
    expect(loadServerConfig()).toEqual({ ...defaultServerConfig, serverIP: "chat.example.org", logLevel: 3 });
  });

  it("replaces an unversioned IP preset by the default and rewrites it with version 4", () => {
    localStorage.setItem(KEY, JSON.stringify({ ...ipPresetServerConfig }));
    expect(loadServerConfig()).toEqual(defaultServerConfig);
    expect(stored()).toEqual({ ...defaultServerConfig, version: 4 });
  });

  it("keeps the IP preset when it is stored with version 4", () => {
    saveServerConfig(ipPresetServerConfig);
    const before = localStorage.getItem(KEY);
    expect(loadServerConfig()).toEqual(ipPresetServerConfig);
    expect(localStorage.getItem(KEY)).toBe(before);
  });

  it("lowers an unversioned log level 5 to 3 and rewrites; leaves level 4 and its version alone", () => {
    const custom = serverConfigFor("chat.example.org", 5);
    localStorage.setItem(KEY, JSON.stringify({ ...custom, version: 3 }));
    expect(loadServerConfig()).toEqual({ ...custom, logLevel: 3 });
    expect(stored()).toEqual({ ...custom, logLevel: 3, version: 4 });

    const raw = JSON.stringify({ ...custom, logLevel: 4 });
    localStorage.setItem(KEY, raw);
    expect(loadServerConfig()).toEqual({ ...custom, logLevel: 4 });
    expect(localStorage.getItem(KEY)).toBe(raw);
  });
});

import { describe, expect, it, vi } from "vitest";
import { ipPresetServerConfig, type ServerConfig } from "../config/serverConfig";
import {
  formFromConfig,
  highlightedPreset,
  invalidUrlFields,
  presetForm,
  saveServerForm,
  withAddress,
  type ServerForm,
} from "./serverForm";

const base: ServerForm = formFromConfig({
  serverIP: "example.org",
  authUrl: "https://api.example.org",
  imApiUrl: "https://im-api.example.org",
  imWsUrl: "wss://ws.example.org",
  logLevel: 4,
});

function targets(signedIn: string | null) {
  return {
    save: vi.fn<(config: ServerConfig) => void>(),
    signedInActiveUser: () => signedIn,
    updateServer: vi.fn<(userID: string, config: ServerConfig) => void>(),
  };
}

describe("server form", () => {
  it.each([
    ["10.0.0.5", "ip", "http://10.0.0.5:10008", "http://10.0.0.5:10002", "ws://10.0.0.5:10001"],
    [
      "chat.example.net",
      "domain",
      "https://api.chat.example.net",
      "https://im-api.chat.example.net",
      "wss://ws.chat.example.net",
    ],
    ["10.0.0", "domain", "https://api.10.0.0", "https://im-api.10.0.0", "wss://ws.10.0.0"],
  ])("typing %j derives the addresses and lights %s", (address, preset, authUrl, imApiUrl, imWsUrl) => {
    const form = withAddress(base, address);
    expect(form).toEqual({ serverIP: address, authUrl, imApiUrl, imWsUrl, logLevel: "4" });
    expect(highlightedPreset(form)).toBe(preset);
  });

  it("loads a preset with the log level the user has", () => {
    const form = presetForm("ip", { ...base, logLevel: "6" });
    expect(form).toEqual({ ...formFromConfig(ipPresetServerConfig), logLevel: "6" });
    expect(highlightedPreset(form)).toBe("ip");
    expect(highlightedPreset(presetForm("domain", form))).toBe("domain");
  });

  it.each([
    ["ftp://x", "authUrl", ["authUrl"]],
    ["javascript:alert(1)", "imApiUrl", ["imApiUrl"]],
    ["https://im.example.org", "imWsUrl", ["imWsUrl"]],
    ["not a url", "authUrl", ["authUrl"]],
    ["http://10.0.0.5:10008", "authUrl", []],
  ] as const)("address %j in %s marks %j invalid", (value, field, invalid) => {
    const form = { ...base, [field]: value };
    expect(invalidUrlFields(form)).toEqual(invalid);
    const to = targets(null);
    expect(saveServerForm(form, to).ok).toBe(invalid.length === 0);
    expect(to.save).toHaveBeenCalledTimes(invalid.length === 0 ? 1 : 0);
  });

  it.each([
    ["", 3],
    ["0", 3],
    ["42", 42],
    ["007", 7],
  ])("log level %j saves %i", (logLevel, saved) => {
    const to = targets(null);
    expect(saveServerForm({ ...base, logLevel }, to)).toMatchObject({ ok: true });
    expect(to.save).toHaveBeenCalledWith({ ...withAddress(base, "example.org"), logLevel: saved });
    expect(to.updateServer).not.toHaveBeenCalled();
  });

  it("refuses a blank address and writes nothing", () => {
    const to = targets("alice");
    expect(saveServerForm({ ...base, serverIP: "   " }, to)).toEqual({
      ok: false,
      error: "enter_server_address",
    });
    expect(to.save).not.toHaveBeenCalled();
    expect(to.updateServer).not.toHaveBeenCalled();
  });

  it("trims what it saves and stores it with the signed-in account too", () => {
    const to = targets("alice");
    const form = { ...base, serverIP: " example.org ", authUrl: " https://api.example.org " };
    saveServerForm(form, to);
    const saved = { ...withAddress(base, "example.org"), logLevel: 4 };
    expect(to.save).toHaveBeenCalledWith(saved);
    expect(to.updateServer).toHaveBeenCalledWith("alice", saved);
  });
});

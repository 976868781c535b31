// The server dialog's form: what the fields hold while editing, and what saving does with them.
import {
  DEFAULT_LOG_LEVEL,
  deriveServerUrls,
  domainServerConfig,
  ipPresetServerConfig,
  isIPv4Address,
  type ServerConfig,
} from "../config/serverConfig";
import type { TextKey } from "../i18n/text";

export interface ServerForm {
  serverIP: string;
  authUrl: string;
  imApiUrl: string;
  imWsUrl: string;
  /** Digits only, as typed. */
  logLevel: string;
}

export type UrlField = "authUrl" | "imApiUrl" | "imWsUrl";

export function formFromConfig(config: ServerConfig): ServerForm {
  const { serverIP, authUrl, imApiUrl, imWsUrl, logLevel } = config;
  return { serverIP, authUrl, imApiUrl, imWsUrl, logLevel: String(logLevel) };
}

// Every edit of the address derives the three addresses from it again.
export function withAddress(form: ServerForm, serverIP: string): ServerForm {
  return { ...form, serverIP, ...deriveServerUrls(serverIP) };
}

// A preset replaces the form; the log level the user has is kept.
export function presetForm(kind: "ip" | "domain", form: ServerForm): ServerForm {
  const preset = kind === "ip" ? ipPresetServerConfig : domainServerConfig;
  return { ...formFromConfig(preset), logLevel: form.logLevel };
}

export const highlightedPreset = (form: ServerForm): "ip" | "domain" =>
  isIPv4Address(form.serverIP) ? "ip" : "domain";

export const digitsOnly = (text: string) => text.replace(/\D/g, "");

const ALLOWED_SCHEMES: Record<UrlField, readonly string[]> = {
  authUrl: ["http:", "https:"],
  imApiUrl: ["http:", "https:"],
  imWsUrl: ["ws:", "wss:"],
};

// The platform and REST addresses must be http(s) and the socket ws(s): a page that sends the account's
// tokens must not be pointed at anything else (file:, javascript:, a typo that parses as a path).
export function invalidUrlFields(form: ServerForm): UrlField[] {
  return (Object.keys(ALLOWED_SCHEMES) as UrlField[]).filter((field) => {
    try {
      const url = new URL(form[field].trim());
      return !ALLOWED_SCHEMES[field].includes(url.protocol) || url.host === "";
    } catch {
      return true;
    }
  });
}

export interface SaveTargets {
  save(config: ServerConfig): void;
  /** The active account's user ID when it is signed in, else null. */
  signedInActiveUser(): string | null;
  updateServer(userID: string, config: ServerConfig): void;
}

// Saving: nothing is written without an address or with an address of the wrong kind; an empty or zero log level becomes the default.
export function saveServerForm(
  form: ServerForm,
  targets: SaveTargets,
): { ok: true; config: ServerConfig } | { ok: false; error: TextKey | null } {
  const serverIP = form.serverIP.trim();
  if (serverIP === "") return { ok: false, error: "enter_server_address" };
  // The fields themselves show which address is wrong.
  if (invalidUrlFields(form).length > 0) return { ok: false, error: null };
  const level = Number(digitsOnly(form.logLevel));
  const config: ServerConfig = {
    serverIP,
    authUrl: form.authUrl.trim(),
    imApiUrl: form.imApiUrl.trim(),
    imWsUrl: form.imWsUrl.trim(),
    logLevel: level > 0 ? level : DEFAULT_LOG_LEVEL,
  };
  targets.save(config);
  const userID = targets.signedInActiveUser();
  if (userID) targets.updateServer(userID, config);
  return { ok: true, config };
}

// Server addresses the page talks to, kept in local storage.
import { shellDevServer } from "../ipc/transport";
import { parseStoredJson, readKey, writeKey } from "../storage";
import { StorageKeys } from "../storageKeys";

export interface ServerConfig {
  /** The address as the user entered it: an IPv4 address or a domain name. */
  serverIP: string;
  /** Base URL of the platform API. */
  authUrl: string;
  /** Base URL of the IM server's REST API. */
  imApiUrl: string;
  /** URL of the IM server's WebSocket. */
  imWsUrl: string;
  /** Log level handed to the IM core at login (0 to 6, 6 the most verbose). */
  logLevel: number;
}

export interface ServerUrls {
  authUrl: string;
  imApiUrl: string;
  imWsUrl: string;
}

export const SERVER_CONFIG_VERSION = 4;
export const DEFAULT_LOG_LEVEL = 3;

const DEFAULT_API_HOST = "api.zelquin.im";
const IP_PRESET_ADDRESS = "127.0.0.1";
const IP_PRESET_LOG_LEVEL = 5;

const IPV4_FORM = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;
const SERVICE_PREFIX = /^(?:api\.|im-api\.|ws\.)/;

// Four dot-separated groups of one to three digits. A group's value is deliberately not limited to 255:
// the form decides between "address" and "domain name", not whether the address is routable.
export function isIPv4Address(text: string): boolean {
  return IPV4_FORM.test(text.trim());
}

// An IPv4 address gets plain HTTP and WebSocket on the fixed ports; a domain (with at most one
// service prefix taken off) gets the three service host names over TLS.
export function deriveServerUrls(address: string): ServerUrls {
  const trimmed = address.trim();
  if (isIPv4Address(trimmed)) {
    return {
      authUrl: `http://${trimmed}:10008`,
      imApiUrl: `http://${trimmed}:10002`,
      imWsUrl: `ws://${trimmed}:10001`,
    };
  }
  const domain = trimmed.replace(SERVICE_PREFIX, "");
  return {
    authUrl: `https://api.${domain}`,
    imApiUrl: `https://im-api.${domain}`,
    imWsUrl: `wss://ws.${domain}`,
  };
}

export function serverConfigFor(address: string, logLevel: number = DEFAULT_LOG_LEVEL): ServerConfig {
  return { serverIP: address.trim(), ...deriveServerUrls(address), logLevel };
}

/** The built-in domain, offered by the server dialog's "use domain" button. */
export const domainServerConfig: Readonly<ServerConfig> = Object.freeze(serverConfigFor(DEFAULT_API_HOST));
// A development run (`make run`) starts on the local devserver; every other run on the built-in domain.
const devServer = shellDevServer();
export const defaultServerConfig: Readonly<ServerConfig> = devServer
  ? Object.freeze(serverConfigFor(devServer))
  : domainServerConfig;
export const ipPresetServerConfig: Readonly<ServerConfig> = Object.freeze(
  serverConfigFor(IP_PRESET_ADDRESS, IP_PRESET_LOG_LEVEL),
);

export function saveServerConfig(config: ServerConfig): void {
  writeKey(
    StorageKeys.serverConfig,
    JSON.stringify({ ...plainServerConfig(config), version: SERVER_CONFIG_VERSION }),
  );
}

// The five fields only (drops `version` and anything else a stored record carried).
export function plainServerConfig(config: ServerConfig): ServerConfig {
  const { serverIP, authUrl, imApiUrl, imWsUrl, logLevel } = config;
  return { serverIP, authUrl, imApiUrl, imWsUrl, logLevel };
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" && value !== "" ? value : fallback;
}

// Reads a stored record field by field over the defaults; used for the stored configuration and for
// the configuration kept with each account.
export function serverConfigFromRecord(record: unknown): ServerConfig {
  const stored = record !== null && typeof record === "object" ? (record as Record<string, unknown>) : {};
  return {
    serverIP: textOr(stored.serverIP, defaultServerConfig.serverIP),
    authUrl: textOr(stored.authUrl, defaultServerConfig.authUrl),
    imApiUrl: textOr(stored.imApiUrl, defaultServerConfig.imApiUrl),
    imWsUrl: textOr(stored.imWsUrl, defaultServerConfig.imWsUrl),
    logLevel: typeof stored.logLevel === "number" ? stored.logLevel : DEFAULT_LOG_LEVEL,
  };
}

function sameAddresses(a: ServerConfig, b: ServerConfig): boolean {
  return (
    a.serverIP === b.serverIP &&
    a.authUrl === b.authUrl &&
    a.imApiUrl === b.imApiUrl &&
    a.imWsUrl === b.imWsUrl
  );
}

// Read at the moment of every network call. Earlier versions stored the IP preset as the default and a
// verbose log level; both are migrated once, when the stored record is not of the current version.
export function loadServerConfig(): ServerConfig {
  const raw = readKey(StorageKeys.serverConfig);
  const parsed = raw === null ? undefined : parseStoredJson(raw);
  if (parsed === undefined) return { ...defaultServerConfig };
  const result = serverConfigFromRecord(parsed);
  const version =
    parsed !== null && typeof parsed === "object" ? (parsed as Record<string, unknown>).version : undefined;
  if (version !== SERVER_CONFIG_VERSION) {
    if (sameAddresses(result, ipPresetServerConfig)) {
      const config = { ...defaultServerConfig };
      saveServerConfig(config);
      return config;
    }
    if (result.logLevel === IP_PRESET_LOG_LEVEL) {
      const config = { ...result, logLevel: DEFAULT_LOG_LEVEL };
      saveServerConfig(config);
      return config;
    }
  }
  return result;
}

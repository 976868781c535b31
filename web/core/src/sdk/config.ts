// The login configuration `IMConfig` given to `initSDK`.
import { badArgs } from "./errors.ts";
import { parseProxy } from "./upload.ts";
import type { ImError } from "../connection/errors.ts";

export interface IMConfig {
  systemType: string;
  platformID: number;
  apiAddr: string;
  wsAddr: string;
  dataDir: string;
  logLevel: number;
  isLogStandardOutput: boolean;
  logFilePath: string;
  isExternalExtensions: boolean;
  e2eeEnabled: boolean;
  e2eeDeviceID: string;
  objectProxy: string;
}

const TEXTS = [
  "systemType",
  "apiAddr",
  "wsAddr",
  "dataDir",
  "logFilePath",
  "e2eeDeviceID",
  "objectProxy",
] as const;
const FLAGS = ["isLogStandardOutput", "isExternalExtensions", "e2eeEnabled"] as const;

export function parseConfig(text: string): { ok: true; value: IMConfig } | { ok: false; error: ImError } {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (error) {
    return { ok: false, error: badArgs(`IMConfig: ${String(error)}`) };
  }
  if (typeof raw !== "object" || raw === null || Array.isArray(raw))
    return { ok: false, error: badArgs("IMConfig is not a JSON object") };
  const record = raw as Record<string, unknown>;
  const config: IMConfig = {
    systemType: "",
    platformID: 0,
    apiAddr: "",
    wsAddr: "",
    dataDir: "",
    logLevel: 0,
    isLogStandardOutput: false,
    logFilePath: "",
    isExternalExtensions: false,
    e2eeEnabled: false,
    e2eeDeviceID: "",
    objectProxy: "",
  };
  for (const key of TEXTS) {
    const value = record[key] ?? "";
    if (typeof value !== "string") return { ok: false, error: badArgs(`IMConfig.${key} must be a text`) };
    config[key] = value;
  }
  for (const key of FLAGS) {
    const value = record[key] ?? false;
    if (typeof value !== "boolean") return { ok: false, error: badArgs(`IMConfig.${key} must be a flag`) };
    config[key] = value;
  }
  const platformID = record.platformID ?? 0;
  const logLevel = record.logLevel ?? 0;
  if (typeof platformID !== "number" || !Number.isInteger(platformID))
    return { ok: false, error: badArgs("IMConfig.platformID must be an integer") };
  if (typeof logLevel !== "number" || !Number.isInteger(logLevel) || logLevel < 0)
    return { ok: false, error: badArgs("IMConfig.logLevel must be an unsigned integer") };
  if (platformID === 0) return { ok: false, error: badArgs("platformID is 0") };
  const proxy = parseProxy(config.objectProxy);
  if (!proxy.ok) return { ok: false, error: badArgs(proxy.error.text) };
  config.platformID = platformID;
  config.logLevel = logLevel;
  return { ok: true, value: config };
}

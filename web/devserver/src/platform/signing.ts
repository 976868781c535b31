// Signatures the platform checks and makes: dapp request signatures and signed initData texts.
import { createHash, createHmac, timingSafeEqual } from "node:crypto";
import { readFileSync } from "node:fs";

// The build settings the native sign-in module is compiled with; the initData key label must match.
interface AuthSettings {
  initDataKeyLabel: string;
  devImToken: string;
  devZelquinToken: string;
}

export function loadAuthSettings(): AuthSettings {
  const file = new URL("../../../../native/zelquin_auth/settings.json", import.meta.url);
  return JSON.parse(readFileSync(file, "utf8")) as AuthSettings;
}

export function md5Hex(text: string): string {
  return createHash("md5").update(text, "utf8").digest("hex");
}

// The dapp signature: MD5 of dapp id, secret, request time and the body text, concatenated.
export function dappSignature(dappId: string, secret: string, requestTime: string, body: string): string {
  return md5Hex(dappId + secret + requestTime + body);
}

export function sameText(a: string, b: string): boolean {
  const left = Buffer.from(a, "utf8");
  const right = Buffer.from(b, "utf8");
  return left.length === right.length && timingSafeEqual(left, right);
}

function initDataHash(pairs: Array<[string, string]>, secret: string, label: string): string {
  const sorted = [...pairs].sort(([a], [b]) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const check = sorted.map(([key, value]) => `${key}=${value}`).join("\n");
  const signingKey = createHmac("sha256", label).update(secret, "utf8").digest();
  return createHmac("sha256", signingKey).update(check, "utf8").digest("hex");
}

// Builds a signed initData query text from its fields (the "hash" pair last).
export function signInitData(fields: Record<string, string>, secret: string, label: string): string {
  const pairs = Object.entries(fields);
  const query = new URLSearchParams(pairs);
  query.append("hash", initDataHash(pairs, secret, label));
  return query.toString();
}

// Checks a signed initData text; answers its fields, or null when the signature or the age is wrong.
export function readInitData(
  text: string,
  secret: string,
  label: string,
  nowSeconds: number,
  maxAgeSeconds = 86_400,
): Map<string, string> | null {
  const pairs = [...new URLSearchParams(text).entries()];
  const hashAt = pairs.findIndex(([key]) => key === "hash");
  if (hashAt < 0) return null;
  const hash = pairs[hashAt]?.[1] ?? "";
  pairs.splice(hashAt, 1);
  if (!sameText(hash, initDataHash(pairs, secret, label))) return null;
  const fields = new Map<string, string>();
  for (const [key, value] of pairs) if (!fields.has(key)) fields.set(key, value);
  const authDate = Number(fields.get("auth_date"));
  if (!Number.isInteger(authDate) || nowSeconds - authDate > maxAgeSeconds) return null;
  return fields;
}

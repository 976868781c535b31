// Standard base64 (RFC 4648 alphabet, "=" padding) for byte strings that travel inside JSON records.
// By table rather than through btoa/atob: a key group's group info or Welcome runs to hundreds of
// kilobytes, and the string round trip cost tenths of a second for each.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const CODES = new TextEncoder().encode(ALPHABET);
const VALUES = new Int8Array(128).fill(-1);
for (let i = 0; i < 64; i++) VALUES[ALPHABET.charCodeAt(i)] = i;
const PAD = 61; // "="
const ascii = new TextDecoder();

export function bytesToBase64(bytes: Uint8Array): string {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  const whole = bytes.length - (bytes.length % 3);
  let at = 0;
  for (let i = 0; i < whole; i += 3) {
    const n = ((bytes[i] as number) << 16) | ((bytes[i + 1] as number) << 8) | (bytes[i + 2] as number);
    out[at] = CODES[n >> 18] as number;
    out[at + 1] = CODES[(n >> 12) & 63] as number;
    out[at + 2] = CODES[(n >> 6) & 63] as number;
    out[at + 3] = CODES[n & 63] as number;
    at += 4;
  }
  const rest = bytes.length - whole;
  if (rest > 0) {
    const n = ((bytes[whole] as number) << 16) | (rest === 2 ? (bytes[whole + 1] as number) << 8 : 0);
    out[at] = CODES[n >> 18] as number;
    out[at + 1] = CODES[(n >> 12) & 63] as number;
    out[at + 2] = rest === 2 ? (CODES[(n >> 6) & 63] as number) : PAD;
    out[at + 3] = PAD;
  }
  return ascii.decode(out);
}

/**
 * Strict standard base64: a length that is a multiple of four, "=" only as the last one or two
 * characters, nothing outside the alphabet; undefined otherwise. Unused low bits are ignored.
 */
export function strictBase64ToBytes(text: string): Uint8Array | undefined {
  if (text.length % 4 !== 0) return undefined;
  const pad = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - pad);
  const chars = text.length - pad;
  let n = 0;
  let at = 0;
  for (let i = 0; i < chars; i++) {
    const code = text.charCodeAt(i);
    const value = code < 128 ? (VALUES[code] as number) : -1;
    if (value < 0) return undefined;
    n = (n << 6) | value;
    if (i % 4 === 3) {
      out[at++] = n >> 16;
      out[at++] = (n >> 8) & 255;
      out[at++] = n & 255;
      n = 0;
    }
  }
  if (pad === 2) out[at] = n >> 4;
  if (pad === 1) {
    out[at++] = n >> 10;
    out[at] = (n >> 2) & 255;
  }
  return out;
}

// Decodes standard base64; null when the text is not base64.
export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> | null {
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

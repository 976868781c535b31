// Standard base64 (RFC 4648 alphabet, "=" padding) for byte strings that travel inside JSON records.

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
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

/**
 * Decodes standard base64 strictly: the alphabet only, "=" padding to a multiple of four, zero
 * trailing bits. A failure names the first offending input byte.
 */
export function decodeBase64Strict(text: string): { bytes: Uint8Array<ArrayBuffer> } | { error: string } {
  const illegal = (at: number) => ({ error: `illegal base64 data at input byte ${at}` });
  const body = text.replace(/={1,2}$/, "");
  const bad = body.search(/[^A-Za-z0-9+/]/);
  if (bad >= 0) return illegal(bad);
  if (text.length % 4 !== 0) return illegal(text.length - (text.length % 4));
  const bytes = base64ToBytes(text);
  if (!bytes || bytesToBase64(bytes) !== text) return illegal(Math.max(0, body.length - 1));
  return { bytes };
}

// The members of a JSON object as their source text: numbers keep every digit (JSON.parse turns an
// integer above 2^53 into a nearby one) and a value can be written back as it came.

const WHITE = new Set([" ", "\t", "\n", "\r"]);

const skipWhite = (text: string, at: number) => {
  while (at < text.length && WHITE.has(text[at] as string)) at++;
  return at;
};

// `at` is on the opening quote; answers the index after the closing one.
function endOfString(text: string, at: number): number {
  for (at++; text[at] !== '"'; at++) if (text[at] === "\\") at++;
  return at + 1;
}

function endOfValue(text: string, at: number): number {
  const first = text[at];
  if (first === '"') return endOfString(text, at);
  if (first === "{" || first === "[") {
    let depth = 0;
    for (;;) {
      const char = text[at];
      if (char === '"') {
        at = endOfString(text, at);
        continue;
      }
      if (char === "{" || char === "[") depth++;
      else if (char === "}" || char === "]") {
        depth--;
        if (depth === 0) return at + 1;
      }
      at++;
    }
  }
  while (at < text.length && !WHITE.has(text[at] as string) && !",}]".includes(text[at] as string)) at++;
  return at;
}

/** The value's text without the white space outside its strings. */
export function compactJSON(raw: string): string {
  let out = "";
  for (let at = 0; at < raw.length;) {
    const char = raw[at] as string;
    if (char === '"') {
      const end = endOfString(raw, at);
      out += raw.slice(at, end);
      at = end;
      continue;
    }
    if (!WHITE.has(char)) out += char;
    at++;
  }
  return out;
}

/**
 * The members of a text that is one JSON object, key → the value's source text (a repeated key keeps
 * its last value, as a parse does); undefined when the text is not valid JSON or not an object.
 */
export function jsonMembers(text: string): Map<string, string> | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return undefined;
  // The text is valid JSON from here on, so the scan needs no checks of its own.
  const members = new Map<string, string>();
  let at = skipWhite(text, skipWhite(text, 0) + 1);
  while (text[at] !== "}") {
    const keyEnd = endOfString(text, at);
    const key = JSON.parse(text.slice(at, keyEnd)) as string;
    const valueAt = skipWhite(text, skipWhite(text, keyEnd) + 1);
    const valueEnd = endOfValue(text, valueAt);
    members.set(key, text.slice(valueAt, valueEnd));
    at = skipWhite(text, valueEnd);
    if (text[at] === ",") at = skipWhite(text, at + 1);
  }
  return members;
}

/** Byte order of the UTF-8 forms, which is code-point order (a plain sort is UTF-16 order). */
export function compareUTF8(a: string, b: string): number {
  const left = [...a];
  const right = [...b];
  const length = Math.min(left.length, right.length);
  for (let i = 0; i < length; i++) {
    const difference = (left[i] as string).codePointAt(0)! - (right[i] as string).codePointAt(0)!;
    if (difference !== 0) return difference;
  }
  return left.length - right.length;
}

/**
 * One compact JSON object of keys and value texts, keys in byte order. Written by hand: an object
 * built in JavaScript puts integer-like keys first whatever the order they were set in.
 */
export function objectInByteOrder(members: Iterable<readonly [string, string]>): string {
  const sorted = [...members].sort(([a], [b]) => compareUTF8(a, b));
  return `{${sorted.map(([key, value]) => `${JSON.stringify(key)}:${value}`).join(",")}}`;
}

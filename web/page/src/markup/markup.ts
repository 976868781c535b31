// The composer's markup language: turns typed text into plain text plus formatting entities.
import type { EntityType, MessageEntity } from "./entities.ts";

interface MarkupRule {
  type: EntityType;
  marker: string;
  // Raw content is taken verbatim; other content is parsed again.
  raw: boolean;
}

// Tried in this order at every position.
export const markupRules: readonly MarkupRule[] = [
  { type: "pre", marker: "```", raw: true },
  { type: "bold", marker: "**", raw: false },
  { type: "italic", marker: "__", raw: false },
  { type: "strikethrough", marker: "~~", raw: false },
  { type: "spoiler", marker: "||", raw: false },
  { type: "code", marker: "`", raw: true },
];

const ESCAPABLE = new Set(["\\", "*", "_", "~", "|", "`", "[", "]", "(", ")"]);

export interface ParsedMarkup {
  text: string;
  entities: MessageEntity[];
}

export function parseMarkup(source: string): ParsedMarkup {
  return parseRange(source, 0, source.length);
}

function startsAt(source: string, marker: string, at: number, end: number): boolean {
  return at + marker.length <= end && source.startsWith(marker, at);
}

function indexIn(source: string, marker: string, from: number, end: number): number {
  const at = source.indexOf(marker, from);
  return at >= 0 && at + marker.length <= end ? at : -1;
}

// Where a parsed rule closes: escaped pairs and code spans are skipped, so a marker inside them never
// closes the rule.
function findParsedClose(source: string, marker: string, from: number, end: number): number {
  let at = from;
  while (at < end) {
    if (source[at] === "\\" && at + 1 < end) {
      at += 2;
      continue;
    }
    if (source[at] === "`") {
      if (startsAt(source, "```", at, end)) {
        const close = indexIn(source, "```", at + 3, end);
        if (close >= 0) {
          at = close + 3;
          continue;
        }
      }
      const close = indexIn(source, "`", at + 1, end);
      if (close >= 0) {
        at = close + 1;
        continue;
      }
    }
    if (startsAt(source, marker, at, end)) return at;
    at += 1;
  }
  return -1;
}

// Index of the bracket that closes the one just before `from`, counting nesting and skipping escapes.
function matchingBracket(source: string, from: number, end: number, open: string, close: string): number {
  let depth = 1;
  for (let at = from; at < end; at++) {
    const ch = source[at];
    if (ch === "\\") {
      at += 1;
    } else if (ch === open) {
      depth += 1;
    } else if (ch === close && --depth === 0) {
      return at;
    }
  }
  return -1;
}

function unescape(text: string): string {
  return text.replace(/\\(.)/gs, (whole, ch: string) => (ESCAPABLE.has(ch) ? ch : whole));
}

interface LinkMatch {
  textEnd: number;
  url: string;
  end: number;
}

function readLink(source: string, at: number, end: number): LinkMatch | undefined {
  const textEnd = matchingBracket(source, at + 1, end, "[", "]");
  if (textEnd < 0 || textEnd + 1 >= end || source[textEnd + 1] !== "(") return undefined;
  const urlEnd = matchingBracket(source, textEnd + 2, end, "(", ")");
  if (urlEnd < 0) return undefined;
  const url = unescape(source.slice(textEnd + 2, urlEnd));
  if (url === "") return undefined;
  return { textEnd, url, end: urlEnd + 1 };
}

function parseRange(source: string, start: number, end: number): ParsedMarkup {
  let text = "";
  const entities: MessageEntity[] = [];
  const appendParsed = (inner: ParsedMarkup, entity: Omit<MessageEntity, "offset" | "length">): void => {
    const offset = text.length;
    entities.push({ ...entity, offset, length: inner.text.length });
    text += inner.text;
    for (const nested of inner.entities) entities.push({ ...nested, offset: nested.offset + offset });
  };

  let at = start;
  while (at < end) {
    const ch = source[at]!;
    if (ch === "\\" && at + 1 < end && ESCAPABLE.has(source[at + 1]!)) {
      text += source[at + 1];
      at += 2;
      continue;
    }
    if (ch === "[") {
      const link = readLink(source, at, end);
      if (link) {
        appendParsed(parseRange(source, at + 1, link.textEnd), { type: "link", url: link.url });
        at = link.end;
        continue;
      }
    }
    const rule = markupRules.find((candidate) => startsAt(source, candidate.marker, at, end));
    if (rule) {
      const open = at + rule.marker.length;
      const close = rule.raw
        ? indexIn(source, rule.marker, open, end)
        : findParsedClose(source, rule.marker, open, end);
      if (close > open) {
        if (rule.raw) {
          const content = source.slice(open, close);
          entities.push({ type: rule.type, offset: text.length, length: content.length });
          text += content;
        } else {
          appendParsed(parseRange(source, open, close), { type: rule.type });
        }
        at = close + rule.marker.length;
        continue;
      }
    }
    text += ch;
    at += 1;
  }
  return { text, entities };
}

// The ex JSON text of a picture or video caption, or "" when the caption is empty.
export function buildCaptionEx(caption: string): string {
  const { text, entities } = parseMarkup(caption);
  if (text === "") return "";
  return JSON.stringify(
    entities.length > 0 ? { caption: text, caption_entities: entities } : { caption: text },
  );
}

// Layout of a rich text: cuts the plain text at entity edges into segments, each with the formatting that
// covers it. Rendering (RichText.tsx) only turns segments into elements; no text ever becomes HTML.
import { MAX_ENTITIES, type EntityType, type MessageEntity } from "./entities.ts";

export interface TextPart {
  text: string;
  // Present when the part is a link that may be opened.
  href?: string;
}

export interface RichSegment {
  text: string;
  // Formats covering the segment, innermost first: code, pre, bold, italic, strikethrough, spoiler, link.
  formats: Array<{ type: EntityType; index: number; url?: string }>;
  // The segment's content: plain parts, with bare web addresses linked unless a link covers the segment.
  parts: TextPart[];
}

const WRAP_ORDER: readonly EntityType[] = [
  "code",
  "pre",
  "bold",
  "italic",
  "strikethrough",
  "spoiler",
  "link",
];

const LINKABLE_SCHEMES = new Set(["http:", "https:", "mailto:"]);

// A message's link target is only ever opened when it is an http, https or mailto address.
export function safeLinkTarget(url: string | undefined): string | undefined {
  if (url === undefined) return undefined;
  try {
    return LINKABLE_SCHEMES.has(new URL(url).protocol) ? url : undefined;
  } catch {
    return undefined;
  }
}

// Bare web addresses: a run from "http://" or "https://" up to the next white space.
export function autoLinkParts(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let last = 0;
  for (const match of text.matchAll(/https?:\/\/\S*/g)) {
    const at = match.index;
    if (at > last) parts.push({ text: text.slice(last, at) });
    parts.push({ text: match[0], href: match[0] });
    last = at + match[0].length;
  }
  if (last < text.length || parts.length === 0) parts.push({ text: text.slice(last) });
  return parts;
}

interface Span {
  type: EntityType;
  index: number;
  start: number;
  end: number;
  url?: string;
}

export function layoutRichText(text: string, entities: readonly MessageEntity[]): RichSegment[] {
  const spans: Span[] = [];
  entities.slice(0, MAX_ENTITIES).forEach((entity, index) => {
    const start = Math.max(0, Math.min(entity.offset, text.length));
    const end = Math.max(start, Math.min(entity.offset + entity.length, text.length));
    if (end > start) spans.push({ type: entity.type, index, start, end, url: entity.url });
  });
  if (spans.length === 0) return [{ text, formats: [], parts: autoLinkParts(text) }];

  const cuts = [...new Set([0, text.length, ...spans.flatMap((span) => [span.start, span.end])])].sort(
    (a, b) => a - b,
  );
  const segments: RichSegment[] = [];
  for (let i = 0; i + 1 < cuts.length; i++) {
    const start = cuts[i]!;
    const end = cuts[i + 1]!;
    const covering = spans.filter((span) => span.start <= start && span.end >= end);
    const formats = WRAP_ORDER.flatMap((type) => {
      const first = covering.find((span) => span.type === type);
      return first
        ? [{ type, index: first.index, ...(first.url !== undefined ? { url: first.url } : {}) }]
        : [];
    });
    const slice = text.slice(start, end);
    const linked = formats.some((format) => format.type === "link");
    segments.push({ text: slice, formats, parts: linked ? [{ text: slice }] : autoLinkParts(slice) });
  }
  return segments;
}

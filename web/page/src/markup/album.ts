// The album message: a custom message (content type 110, customType 930) holding several photos and
// videos with one caption.
import { readMediaEnc, type MediaEnc } from "@zelquin/core/media";
import { entitiesFromJson, parseJsonObject, type MessageEntity } from "./entities.ts";

export const ALBUM_CUSTOM_TYPE = 930;
export const CUSTOM_CONTENT_TYPE = 110;

export interface AlbumItem {
  type: "image" | "video" | "voice";
  url: string;
  cover?: string;
  width?: number;
  height?: number;
  duration?: number;
  blurHash?: string;
  enc?: MediaEnc;
  coverEnc?: MediaEnc;
}

export interface Album {
  items: AlbumItem[];
  caption: string;
  entities: MessageEntity[];
}

// What parseAlbum needs of a message record.
export interface CustomMessageLike {
  contentType: number;
  customElem?: { data?: string } | null;
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function finiteNumber(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

function readItem(value: unknown): AlbumItem | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  const url = nonEmptyText(record.url);
  if (url === undefined) return undefined;
  const type = record.type === "video" || record.type === "voice" ? record.type : "image";
  const item: AlbumItem = { type, url };
  const optional: Partial<AlbumItem> = {
    cover: nonEmptyText(record.cover),
    blurHash: nonEmptyText(record.blurHash),
    width: finiteNumber(record.width),
    height: finiteNumber(record.height),
    duration: finiteNumber(record.duration),
    enc: readMediaEnc(record.enc),
    coverEnc: readMediaEnc(record.coverEnc),
  };
  for (const [key, entry] of Object.entries(optional)) {
    if (entry !== undefined) (item as unknown as Record<string, unknown>)[key] = entry;
  }
  return item;
}

export function parseAlbum(message: CustomMessageLike): Album | undefined {
  if (message.contentType !== CUSTOM_CONTENT_TYPE) return undefined;
  const outer = parseJsonObject(message.customElem?.data);
  if (!outer || Number(outer.customType) !== ALBUM_CUSTOM_TYPE) return undefined;
  const data =
    typeof outer.data === "object" && outer.data !== null ? (outer.data as Record<string, unknown>) : {};
  const items = (Array.isArray(data.items) ? data.items : [])
    .map(readItem)
    .filter((item): item is AlbumItem => item !== undefined);
  if (items.length === 0) return undefined;
  const captionEx = typeof data.captionEx === "string" ? data.captionEx : undefined;
  return { items, caption: nonEmptyText(data.caption) ?? "", entities: entitiesFromJson(captionEx) };
}

export function buildAlbumData(items: AlbumItem[], caption: string, entities: MessageEntity[]): string {
  const data: Record<string, unknown> = { items };
  if (caption !== "") data.caption = caption;
  if (entities.length > 0) data.captionEx = JSON.stringify({ entities });
  return JSON.stringify({ customType: ALBUM_CUSTOM_TYPE, data });
}

// The custom message's description: the caption, or "[Photo]" without one.
export function albumDescription(caption: string): string {
  return caption === "" ? "[Photo]" : caption;
}

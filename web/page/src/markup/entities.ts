// Formatting ranges stored beside a message's plain text.

export const ENTITY_TYPES = ["pre", "bold", "italic", "strikethrough", "spoiler", "code", "link"] as const;
export type EntityType = (typeof ENTITY_TYPES)[number];

export interface MessageEntity {
  type: EntityType;
  // Both in UTF-16 code units, counted from the start of the whole plain text.
  offset: number;
  length: number;
  url?: string;
}

// Stored entity lists come from other devices; past this many the rest is ignored so that a crafted
// message cannot make rendering (segments × entities) blow up.
export const MAX_ENTITIES = 256;

// Reads a stored entity list tolerantly: unknown types read as bold, unusable elements are dropped.
export function readEntities(value: unknown): MessageEntity[] {
  if (!Array.isArray(value)) return [];
  const entities: MessageEntity[] = [];
  for (const element of value) {
    if (entities.length >= MAX_ENTITIES) break;
    if (typeof element !== "object" || element === null || Array.isArray(element)) continue;
    const record = element as Record<string, unknown>;
    if (typeof record.offset !== "number" || typeof record.length !== "number") continue;
    const offset = Math.trunc(record.offset);
    const length = Math.trunc(record.length);
    if (!Number.isFinite(offset) || !Number.isFinite(length) || length <= 0) continue;
    const type = ENTITY_TYPES.includes(record.type as EntityType) ? (record.type as EntityType) : "bold";
    const entity: MessageEntity = { type, offset, length };
    if (typeof record.url === "string") entity.url = record.url;
    entities.push(entity);
  }
  return entities;
}

function parseObject(text: string | undefined | null): Record<string, unknown> | undefined {
  if (!text) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : undefined;
  } catch {
    return undefined;
  }
}

// The entities under `key` of an ex (or captionEx) JSON text: "entities" for texts and captionEx,
// "caption_entities" for picture and video captions.
export function entitiesFromJson(text: string | undefined | null, key = "entities"): MessageEntity[] {
  return readEntities(parseObject(text)?.[key]);
}

// The ex JSON text with `key` set to the entity list; every other key already there stays.
export function withEntities(
  ex: string | undefined | null,
  entities: MessageEntity[],
  key = "entities",
): string {
  const record = parseObject(ex) ?? {};
  record[key] = entities;
  return JSON.stringify(record);
}

export { parseObject as parseJsonObject };

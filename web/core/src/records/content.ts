// Ties a message's `content` text to the element of its content type.
import { decodeJson, encodeJson, type Result } from "./codec.js";
import {
  ELEMENT_KEYS,
  ELEMENT_SCHEMAS,
  MSG_STRUCT_SCHEMA,
  type ElementKey,
  type MsgStruct,
} from "./message.js";

export const ContentType = {
  Text: 101,
  Picture: 102,
  Sound: 103,
  Video: 104,
  File: 105,
  AtText: 106,
  Merger: 107,
  Card: 108,
  Location: 109,
  Custom: 110,
  Typing: 113,
  Quote: 114,
  Face: 115,
  AdvancedText: 117,
  CustomNotTriggerConversation: 119,
  CustomOnlineOnly: 120,
} as const;

/** Content types from here up are system notifications. */
export const NOTIFICATION_CONTENT_TYPE_BEGIN = 1000;

const ELEMENT_OF_CONTENT_TYPE: ReadonlyMap<number, ElementKey> = new Map<number, ElementKey>([
  [ContentType.Text, "textElem"],
  [ContentType.Picture, "pictureElem"],
  [ContentType.Sound, "soundElem"],
  [ContentType.Video, "videoElem"],
  [ContentType.File, "fileElem"],
  [ContentType.AtText, "atTextElem"],
  [ContentType.Merger, "mergeElem"],
  [ContentType.Card, "cardElem"],
  [ContentType.Location, "locationElem"],
  [ContentType.Custom, "customElem"],
  [ContentType.CustomNotTriggerConversation, "customElem"],
  [ContentType.CustomOnlineOnly, "customElem"],
  [ContentType.Typing, "typingElem"],
  [ContentType.Quote, "quoteElem"],
  [ContentType.Face, "faceElem"],
  [ContentType.AdvancedText, "advancedTextElem"],
]);

/** The element that carries a content type; every type not in the table is a notification. */
export function elementKeyOf(contentType: number): ElementKey {
  return ELEMENT_OF_CONTENT_TYPE.get(contentType) ?? "notificationElem";
}

/** The `attachedInfoElem` rides beside the content and is never the content itself. */
const CONTENT_ELEMENT_KEYS = ELEMENT_KEYS.filter((key) => key !== "attachedInfoElem");

function withoutContentElements(message: MsgStruct): MsgStruct {
  const copy: MsgStruct = { ...message };
  for (const key of CONTENT_ELEMENT_KEYS) delete copy[key];
  return copy;
}

/** Message as the page sees it: `content` parsed into the element of its type, `content` cleared. */
export function contentToElement(message: MsgStruct): Result<MsgStruct> {
  const key = elementKeyOf(message.contentType);
  const element = decodeJson(ELEMENT_SCHEMAS[key], message.content ?? "", key);
  if (!element.ok) return element;
  const out = withoutContentElements(message);
  delete out.content;
  (out as unknown as Record<string, unknown>)[key] = element.value;
  return { ok: true, value: out };
}

/** Message as it is stored and sent: `content` built from the element of its type, elements cleared. */
export function elementToContent(message: MsgStruct): Result<MsgStruct> {
  const key = elementKeyOf(message.contentType);
  const element = message[key];
  if (element === undefined || element === null) {
    return { ok: false, error: `message of content type ${message.contentType} has no ${key}` };
  }
  const out = withoutContentElements(message);
  out.content = encodeJson(ELEMENT_SCHEMAS[key], element);
  return { ok: true, value: out };
}

/** The message record as its JSON text, keys in order, empty values left out. */
export function messageToJson(message: MsgStruct): string {
  return encodeJson(MSG_STRUCT_SCHEMA, message);
}

export function messageFromJson(textValue: string): Result<MsgStruct> {
  return decodeJson(MSG_STRUCT_SCHEMA, textValue, "message") as Result<MsgStruct>;
}

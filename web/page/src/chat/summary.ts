import { fillPlaceholders, type TextKey } from "../i18n/text";
import { isBotSignal } from "./botSignals";
import { isEditMessage } from "./edits";
import {
  asRecord,
  asText,
  ContentType,
  contentTypeOf,
  customData,
  readJsonObject,
  type Message,
} from "./records";

export const SAFETY_CHANGE_CUSTOM_TYPE = 933;

/** What the texts of a message need besides the message: the text table and the own user. */
export interface TextContext {
  t(key: TextKey): string;
  selfID: string;
}

// The fixed texts that stand in for a message this device cannot open yet.
export const LOCKED_PLACEHOLDERS: readonly string[] = [
  "🔒 正在同步密钥… (Syncing keys…)",
  "🔒 已请求发送者重新发送 (Asked the sender to send it again)",
  "🔒 加入群聊前的消息 (Sent before you joined)",
  "🔒 此消息无法在本设备解密 (Cannot be opened on this device)",
  "🔒 Encrypted message",
  "🔒 等待主设备同步密钥 (Waiting for your phone to share the key)",
];

export function isLockedPlaceholder(message: Message): boolean {
  return contentTypeOf(message) === ContentType.text && LOCKED_PLACEHOLDERS.includes(textOf(message));
}

// Anyone can send a custom message of this type; only the row this device inserted (no server ID,
// the own user as sender) is the safety-change line.
export function isSafetyChangeEntry(message: Message, selfID: string): boolean {
  return (
    customData(message)?.customType === SAFETY_CHANGE_CUSTOM_TYPE &&
    asText(message.serverMsgID) === "" &&
    selfID !== "" &&
    message.sendID === selfID
  );
}

export function isSystemMessage(message: Message, selfID: string): boolean {
  return contentTypeOf(message) >= ContentType.firstSystem || isSafetyChangeEntry(message, selfID);
}

const element = (message: Message, name: string) => asRecord(message[name]);

export const textOf = (message: Message) => asText(message.textElem?.content);

const CONTENT_LABELS: Record<number, string> = {
  [ContentType.picture]: "[Photo]",
  [ContentType.voice]: "[Voice]",
  [ContentType.video]: "[Video]",
  [ContentType.file]: "[File]",
  [ContentType.card]: "[Contact card]",
  [ContentType.location]: "[Location]",
  [ContentType.chatHistory]: "[Chat history]",
  [ContentType.sticker]: "[Sticker]",
  [ContentType.revoke]: "[Message recalled]",
};

export function contentLabel(contentType: number): string {
  return CONTENT_LABELS[contentType] ?? "[Message]";
}

/** The mention text with "@<user ID>" replaced by "@<group nickname>" where one is known. */
export function mentionText(message: Message): string {
  const at = element(message, "atTextElem");
  let text = asText(at?.text);
  const infos = Array.isArray(at?.atUsersInfo) ? at.atUsersInfo : [];
  for (const info of infos) {
    const entry = asRecord(info);
    const userID = asText(entry?.atUserID);
    const nickname = asText(entry?.groupNickname);
    if (userID !== "" && nickname !== "") text = text.split(`@${userID}`).join(`@${nickname}`);
  }
  return text;
}

function captionOf(message: Message): string {
  return asText(readJsonObject(message.ex)?.caption);
}

export function messageSummary(message: Message, context: TextContext): string {
  const type = contentTypeOf(message);
  if (type >= ContentType.firstSystem) return systemLineText(message, context);
  switch (type) {
    case ContentType.text:
      return textOf(message);
    case ContentType.mention:
      return mentionText(message);
    case ContentType.quote:
      return asText(element(message, "quoteElem")?.text);
    case ContentType.chatHistory:
      return asText(element(message, "mergeElem")?.title) || "[Chat history]";
    case ContentType.card: {
      const nickname = asText(element(message, "cardElem")?.nickname);
      return nickname !== "" ? `[Contact] ${nickname}` : "[Contact card]";
    }
    case ContentType.location: {
      const description = asText(element(message, "locationElem")?.description);
      return description !== "" ? `[Location] ${description}` : "[Location]";
    }
    case ContentType.custom:
      if (isBotSignal(message) || isEditMessage(message)) return "";
      return asText(message.customElem?.description) || "[Message]";
    case ContentType.file: {
      const name = asText(element(message, "fileElem")?.fileName);
      return name !== "" ? `[File] ${name}` : "[File]";
    }
    case ContentType.picture:
    case ContentType.video: {
      const caption = captionOf(message);
      return caption !== "" ? `${contentLabel(type)} ${caption}` : contentLabel(type);
    }
    default:
      return contentLabel(type);
  }
}

const MAX_NAMED = 3;

/**
 * The words that name the own user and an unknown one: "You" and "Someone" open a sentence, "you" and
 * "someone" stand within it.
 */
interface Naming {
  you: string;
  someone: string;
}

const namingAt = (context: TextContext, opensSentence: boolean): Naming =>
  opensSentence
    ? { you: context.t("you"), someone: context.t("someone") }
    : { you: context.t("you_mid_sentence"), someone: context.t("someone_mid_sentence") };

function userName(value: unknown, context: TextContext, naming: Naming): string {
  const user = asRecord(value);
  if (!user) return naming.someone;
  const userID = asText(user.userID);
  if (userID !== "" && userID === context.selfID) return naming.you;
  return asText(user.nickname) || userID || naming.someone;
}

// Only the first name of a list can open the sentence.
function userListName(value: unknown, context: TextContext, naming: Naming): string {
  if (!Array.isArray(value) || value.length === 0) return naming.someone;
  const within = namingAt(context, false);
  const names = value
    .slice(0, MAX_NAMED)
    .map((user, index) => userName(user, context, index === 0 ? naming : within));
  return names.join("、") + (value.length > MAX_NAMED ? "…" : "");
}

/** The values of a line's placeholders; `at` gives the naming words for the placeholder at an index. */
type Filler = (
  detail: Record<string, unknown>,
  message: Message,
  context: TextContext,
  at: (index: number) => Naming,
) => string[];

const op: Filler = (detail, _m, context, at) => [userName(detail.opUser, context, at(0))];
const opAnd =
  (field: string, list = false): Filler =>
  (detail, _m, context, at) => [
    userName(detail.opUser, context, at(0)),
    list ? userListName(detail[field], context, at(1)) : userName(detail[field], context, at(1)),
  ];
const single =
  (field: string): Filler =>
  (detail, _m, context, at) => [userName(detail[field], context, at(0))];

const SYSTEM_LINES: Record<number, [TextKey, Filler]> = {
  1201: ["notif_friend_added", () => []],
  1501: ["notif_group_created", op],
  1502: ["notif_group_info_updated", op],
  1520: ["notif_group_name_updated", op],
  1519: ["notif_announcement_updated", op],
  1507: ["notif_owner_transferred", opAnd("newGroupOwner")],
  1504: ["notif_member_quit", single("quitUser")],
  1508: ["notif_member_kicked", opAnd("kickedUserList", true)],
  1509: ["notif_member_invited", opAnd("invitedUserList", true)],
  1510: ["notif_member_enter", single("entrantUser")],
  1511: ["notif_group_dismissed", op],
  1514: ["notif_group_muted", op],
  1515: ["notif_group_cancel_muted", op],
  1512: ["notif_member_muted", opAnd("mutedUser")],
  1513: ["notif_member_cancel_muted", opAnd("mutedUser")],
  2101: [
    "notif_recalled",
    (detail, message, _context, at) => [
      asText(detail.revokerNickname) || asText(message.senderNickname) || at(0).someone,
    ],
  ],
};

export function systemLineText(message: Message, context: TextContext): string {
  if (isSafetyChangeEntry(message, context.selfID)) {
    return asText(message.customElem?.description) || context.t("e2ee_safety_changed");
  }
  const rawDetail = asText(element(message, "notificationElem")?.detail);
  const detail = readJsonObject(rawDetail) ?? {};
  const type = contentTypeOf(message);
  if (type === 1400) {
    return asText(detail.text) || asText(detail.notificationName) || context.t("notif_default");
  }
  const line = SYSTEM_LINES[type];
  if (line) {
    const text = context.t(line[0]);
    // A value opens the sentence only where the text (in this language) begins with its placeholder.
    const at = (index: number) => namingAt(context, index === 0 && text.startsWith("%s"));
    return fillPlaceholders(text, ...line[1](detail, message, context, at));
  }
  const trimmed = rawDetail.trim();
  return trimmed !== "" && !trimmed.startsWith("{") ? rawDetail : context.t("notif_default");
}

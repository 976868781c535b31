// The message record `MsgStruct` and its content elements, keys in wire order.
import { bool, float, int, list, opaque, record, text, type Schema } from "./codec.js";

/** Metadata of a sealed media file; kept as given. */
export type MediaEnc = Record<string, unknown>;

export interface OfflinePushInfo {
  title?: string;
  desc?: string;
  ex?: string;
  iOSPushSound?: string;
  iOSBadgeCount: boolean;
  signalInfo?: string;
}

export interface MessageEntity {
  type?: string;
  offset: number;
  length: number;
  url?: string;
  ex?: string;
}

export interface TextElem {
  content?: string;
}
export interface CardElem {
  userID?: string;
  nickname?: string;
  faceURL?: string;
  ex?: string;
}
export interface PictureBaseInfo {
  uuid?: string;
  type?: string;
  size: number;
  width: number;
  height: number;
  url?: string;
}
export interface PictureElem {
  sourcePath?: string;
  sourcePicture?: PictureBaseInfo;
  bigPicture?: PictureBaseInfo;
  snapshotPicture?: PictureBaseInfo;
  zqSourceEnc?: MediaEnc;
}
export interface SoundElem {
  uuid?: string;
  soundPath?: string;
  sourceUrl?: string;
  dataSize: number;
  duration: number;
  soundType?: string;
  zqSourceEnc?: MediaEnc;
}
export interface VideoElem {
  videoPath?: string;
  videoUUID?: string;
  videoUrl?: string;
  videoType?: string;
  videoSize: number;
  duration: number;
  snapshotPath?: string;
  snapshotUUID?: string;
  snapshotSize: number;
  snapshotUrl?: string;
  snapshotWidth: number;
  snapshotHeight: number;
  snapshotType?: string;
  zqVideoEnc?: MediaEnc;
  zqSnapshotEnc?: MediaEnc;
}
export interface FileElem {
  filePath?: string;
  uuid?: string;
  sourceUrl?: string;
  fileName?: string;
  fileSize: number;
  fileType?: string;
  zqSourceEnc?: MediaEnc;
}
export interface MergeElem {
  title?: string;
  abstractList?: string[];
  multiMessage?: MsgStruct[];
  messageEntityList?: MessageEntity[];
}
export interface AtInfo {
  atUserID?: string;
  groupNickname?: string;
}
export interface AtTextElem {
  text?: string;
  atUserList?: string[];
  atUsersInfo?: AtInfo[];
  quoteMessage?: MsgStruct;
  isAtSelf: boolean;
}
export interface FaceElem {
  index: number;
  data?: string;
}
export interface LocationElem {
  description?: string;
  longitude: number;
  latitude: number;
}
export interface CustomElem {
  data?: string;
  description?: string;
  extension?: string;
}
export interface QuoteElem {
  text?: string;
  quoteMessage?: MsgStruct;
  messageEntityList?: MessageEntity[];
}
export interface NotificationElem {
  detail?: string;
}
export interface AdvancedTextElem {
  text?: string;
  messageEntityList?: MessageEntity[];
}
export interface TypingElem {
  msgTips?: string;
}
export interface GroupHasReadInfo {
  hasReadUserIDList?: string[];
  hasReadCount: number;
  unreadCount: number;
  groupMemberCount: number;
}
export interface UploadProgress {
  total: number;
  save: number;
  current: number;
  uploadID?: string;
}
export interface AttachedInfoElem {
  groupHasReadInfo?: GroupHasReadInfo;
  isPrivateChat: boolean;
  burnDuration: number;
  hasReadTime: number;
  messageEntityList?: MessageEntity[];
  isEncryption: boolean;
  inEncryptStatus: boolean;
  uploadProgress?: UploadProgress;
}

export interface MessageElements {
  textElem?: TextElem;
  cardElem?: CardElem;
  pictureElem?: PictureElem;
  soundElem?: SoundElem;
  videoElem?: VideoElem;
  fileElem?: FileElem;
  mergeElem?: MergeElem;
  atTextElem?: AtTextElem;
  faceElem?: FaceElem;
  locationElem?: LocationElem;
  customElem?: CustomElem;
  quoteElem?: QuoteElem;
  notificationElem?: NotificationElem;
  advancedTextElem?: AdvancedTextElem;
  typingElem?: TypingElem;
  attachedInfoElem?: AttachedInfoElem;
}

export type ElementKey = keyof MessageElements;

export interface MsgStruct extends MessageElements {
  clientMsgID?: string;
  serverMsgID?: string;
  createTime: number;
  sendTime: number;
  sessionType: number;
  sendID?: string;
  recvID?: string;
  msgFrom: number;
  contentType: number;
  senderPlatformID: number;
  senderNickname?: string;
  senderFaceUrl?: string;
  groupID?: string;
  content?: string;
  seq: number;
  isRead: boolean;
  status: number;
  offlinePush?: OfflinePushInfo;
  attachedInfo?: string;
  ex?: string;
  localEx?: string;
}

/** Message status values. */
export const MessageStatus = { Sending: 1, Sent: 2, Failed: 3, Deleted: 4 } as const;

/** `msgFrom` of a user's message, the value this core sends. */
export const MSG_FROM_USER = 100;

const entitySchema: Schema = [text("type"), int("offset"), int("length"), text("url"), text("ex")];
const entities = list("messageEntityList", () => entitySchema);
const pictureInfoSchema: Schema = [
  text("uuid"),
  text("type"),
  int("size"),
  int("width"),
  int("height"),
  text("url"),
];

export const ELEMENT_SCHEMAS: Readonly<Record<ElementKey, Schema>> = {
  textElem: [text("content")],
  cardElem: [text("userID"), text("nickname"), text("faceURL"), text("ex")],
  pictureElem: [
    text("sourcePath"),
    record("sourcePicture", () => pictureInfoSchema),
    record("bigPicture", () => pictureInfoSchema),
    record("snapshotPicture", () => pictureInfoSchema),
    opaque("zqSourceEnc"),
  ],
  soundElem: [
    text("uuid"),
    text("soundPath"),
    text("sourceUrl"),
    int("dataSize"),
    int("duration"),
    text("soundType"),
    opaque("zqSourceEnc"),
  ],
  videoElem: [
    text("videoPath"),
    text("videoUUID"),
    text("videoUrl"),
    text("videoType"),
    int("videoSize"),
    int("duration"),
    text("snapshotPath"),
    text("snapshotUUID"),
    int("snapshotSize"),
    text("snapshotUrl"),
    int("snapshotWidth"),
    int("snapshotHeight"),
    text("snapshotType"),
    opaque("zqVideoEnc"),
    opaque("zqSnapshotEnc"),
  ],
  fileElem: [
    text("filePath"),
    text("uuid"),
    text("sourceUrl"),
    text("fileName"),
    int("fileSize"),
    text("fileType"),
    opaque("zqSourceEnc"),
  ],
  mergeElem: [
    text("title"),
    list("abstractList", () => "text"),
    list("multiMessage", () => MSG_STRUCT_SCHEMA),
    entities,
  ],
  atTextElem: [
    text("text"),
    list("atUserList", () => "text"),
    list("atUsersInfo", () => [text("atUserID"), text("groupNickname")]),
    record("quoteMessage", () => MSG_STRUCT_SCHEMA),
    bool("isAtSelf"),
  ],
  faceElem: [int("index"), text("data")],
  locationElem: [text("description"), float("longitude"), float("latitude")],
  customElem: [text("data"), text("description"), text("extension")],
  quoteElem: [text("text"), record("quoteMessage", () => MSG_STRUCT_SCHEMA), entities],
  notificationElem: [text("detail")],
  advancedTextElem: [text("text"), entities],
  typingElem: [text("msgTips")],
  attachedInfoElem: [
    record("groupHasReadInfo", () => [
      list("hasReadUserIDList", () => "text"),
      int("hasReadCount"),
      int("unreadCount"),
      int("groupMemberCount"),
    ]),
    bool("isPrivateChat"),
    int("burnDuration"),
    int("hasReadTime"),
    entities,
    bool("isEncryption"),
    bool("inEncryptStatus"),
    record("uploadProgress", () => [int("total"), int("save"), int("current"), text("uploadID")]),
  ],
};

export const ELEMENT_KEYS = Object.keys(ELEMENT_SCHEMAS) as ElementKey[];

export const MSG_STRUCT_SCHEMA: Schema = [
  text("clientMsgID"),
  text("serverMsgID"),
  int("createTime"),
  int("sendTime"),
  int("sessionType"),
  text("sendID"),
  text("recvID"),
  int("msgFrom"),
  int("contentType"),
  int("senderPlatformID"),
  text("senderNickname"),
  text("senderFaceUrl"),
  text("groupID"),
  text("content"),
  int("seq"),
  bool("isRead"),
  int("status"),
  record("offlinePush", () => [
    text("title"),
    text("desc"),
    text("ex"),
    text("iOSPushSound"),
    bool("iOSBadgeCount"),
    text("signalInfo"),
  ]),
  text("attachedInfo"),
  text("ex"),
  text("localEx"),
  ...ELEMENT_KEYS.map((key) => record(key, () => ELEMENT_SCHEMAS[key])),
];

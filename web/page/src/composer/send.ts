import type { MediaEnc } from "@zelquin/core/media";
import type { CallResult, ImClient } from "../core/client/imClient";
import { retryAfterReconnect, type RetryDeps } from "../core/retry";
import { errorText } from "../errorText";
import { albumDescription, buildAlbumData, type AlbumItem } from "../markup/album";
import { withEntities } from "../markup/entities";
import { buildCaptionEx, parseMarkup } from "../markup/markup";
import { asRecord, asText, MessageStatus, type Conversation, type Message } from "../chat/records";
import { messageSummary, type TextContext } from "../chat/summary";

export type SendClient = Pick<
  ImClient,
  | "sendMessage"
  | "createTextMessage"
  | "createTextAtMessage"
  | "createQuoteMessage"
  | "createImageMessageByFile"
  | "createVideoMessageByFile"
  | "createFileMessageByFile"
  | "createSoundMessageByFile"
  | "createCustomMessage"
  | "createMergerMessage"
  | "createForwardMessage"
  | "revokeMessage"
  | "deleteMessage"
  | "changeInputStates"
>;

/** What a video file gives for its message and album cover. */
export interface VideoSnapshot {
  file: File;
  duration: number;
  width: number;
  height: number;
}

export interface Mention {
  atUserID: string;
  groupNickname: string;
}

export interface SendDeps extends RetryDeps {
  client(): SendClient;
  /** The thread's store: echoes are appended, answers replace them. */
  conversations: {
    appendMessages(conversationID: string, list: readonly Message[]): void;
    updateMessage(conversationID: string, message: Message): void;
    removeMessage(conversationID: string, clientMsgID: string): void;
  };
  reloadHistory(conversation: Conversation): Promise<unknown>;
  uuid(): string;
  objectUrl(file: Blob): string;
  imageSize(file: File): Promise<{ width: number; height: number }>;
  /** Throws "Could not read video" / "Could not read video frame". */
  videoSnapshot(file: File): Promise<VideoSnapshot>;
  uploadWithRetry(file: File): Promise<string>;
  sealMedia(plain: Uint8Array): Promise<{ sealed: Uint8Array; enc: MediaEnc }>;
  /** The encryption switch is on and the core reports the conversation encrypted (failures: false). */
  sealsMedia(conversationID: string): Promise<boolean>;
  text(): TextContext;
}

/**
 * A send that failed once its message had taken its place in the thread: the failed row is where it is sent
 * again from. `leftOut` holds files that are not in the message (album files whose upload failed).
 */
export class FailedSend extends Error {
  constructor(
    reason: string,
    readonly failed: Message,
    readonly leftOut: readonly File[] = [],
  ) {
    super(reason);
  }
}

const messageOf = (answer: CallResult): Message => {
  const message = asRecord(answer.data) as Message | null;
  if (!message || asText(message.clientMsgID) === "") throw new Error("the core made no message");
  return message;
};

export const lowerExtension = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : "";
};

// The composer's sending operations; every send goes through sendWithRetry.
export function createSender(deps: SendDeps) {
  let typingSent = false;

  async function sendWithRetry(conversation: Conversation, message: Message): Promise<Message> {
    const conversationID = conversation.conversationID;
    const recvID = asText(conversation.userID);
    const groupID = asText(conversation.groupID);
    deps.log(`send -> recvID=${recvID || "-"} groupID=${groupID || "-"}`);
    try {
      const answer = await retryAfterReconnect(
        () => deps.client().sendMessage({ recvID, groupID, message }),
        "send timeout",
        deps,
        "send timeout — reconnecting + retry",
      );
      const sent = asRecord(answer.data) as Message | null;
      deps.log("send OK");
      const final =
        sent && asText(sent.clientMsgID) !== "" ? sent : { ...message, status: MessageStatus.sent };
      deps.conversations.updateMessage(conversationID, final);
      return final;
    } catch (failure) {
      const reason = errorText(failure);
      const failed = { ...message, status: MessageStatus.failed };
      deps.conversations.updateMessage(conversationID, failed);
      deps.log(`send FAIL: ${reason}`);
      throw new FailedSend(reason, failed);
    }
  }

  // A new message shows at once as a sending echo, then goes out.
  async function send(conversation: Conversation, created: CallResult): Promise<Message> {
    const message = { ...messageOf(created), status: MessageStatus.sending };
    deps.conversations.appendMessages(conversation.conversationID, [message]);
    return sendWithRetry(conversation, message);
  }

  const client = () => deps.client();

  async function sendText(conversation: Conversation, text: string): Promise<Message> {
    const { text: plain, entities } = parseMarkup(text);
    const created = await client().createTextMessage(plain);
    if (entities.length > 0) {
      const message = messageOf(created);
      created.data = { ...message, ex: withEntities(message.ex, entities) };
    }
    return send(conversation, created);
  }

  async function sendMention(
    conversation: Conversation,
    text: string,
    mentions: readonly Mention[],
  ): Promise<Message> {
    const created = await client().createTextAtMessage({
      text,
      atUserIDList: mentions.map((mention) => mention.atUserID),
      atUsersInfo: mentions.map(({ atUserID, groupNickname }) => ({ atUserID, groupNickname })),
    });
    return send(conversation, created);
  }

  async function sendQuote(conversation: Conversation, text: string, quoted: Message): Promise<Message> {
    const created = await client().createQuoteMessage({ text, message: JSON.stringify(quoted) });
    return send(conversation, created);
  }

  function withCaption(created: CallResult, caption: string): CallResult {
    const ex = buildCaptionEx(caption.trim());
    if (ex !== "") created.data = { ...messageOf(created), ex };
    return created;
  }

  async function sendPicture(conversation: Conversation, file: File, caption: string): Promise<Message> {
    const { width, height } = await deps.imageSize(file).catch(() => ({ width: 0, height: 0 }));
    const picture = {
      uuid: deps.uuid(),
      type: file.type,
      size: file.size,
      width,
      height,
      url: deps.objectUrl(file),
    };
    const created = await client().createImageMessageByFile({
      sourcePicture: picture,
      bigPicture: picture,
      snapshotPicture: picture,
      sourcePath: "",
      file,
    });
    return send(conversation, withCaption(created, caption));
  }

  async function sendVideo(conversation: Conversation, file: File, caption: string): Promise<Message> {
    const snapshot = await deps.videoSnapshot(file);
    const created = await client().createVideoMessageByFile({
      videoPath: "",
      duration: snapshot.duration,
      videoType: file.type,
      snapshotPath: "",
      videoUUID: deps.uuid(),
      snapshotUUID: deps.uuid(),
      videoUrl: "",
      videoSize: file.size,
      snapshotSize: snapshot.file.size,
      snapshotUrl: "",
      snapshotWidth: snapshot.width,
      snapshotHeight: snapshot.height,
      videoFile: file,
      snapshotFile: snapshot.file,
    });
    return send(conversation, withCaption(created, caption));
  }

  async function sendFile(conversation: Conversation, file: File): Promise<Message> {
    const created = await client().createFileMessageByFile({
      filePath: "",
      fileName: file.name,
      uuid: deps.uuid(),
      sourceUrl: "",
      fileSize: file.size,
      fileType: lowerExtension(file.name),
      file,
    });
    return send(conversation, created);
  }

  function sendMedia(conversation: Conversation, file: File, caption: string): Promise<Message> {
    if (file.type.startsWith("image/")) return sendPicture(conversation, file, caption);
    if (file.type.startsWith("video/")) return sendVideo(conversation, file, caption);
    return sendFile(conversation, file);
  }

  async function sendVoice(conversation: Conversation, file: File, seconds: number): Promise<Message> {
    const created = await client().createSoundMessageByFile({
      uuid: deps.uuid(),
      soundPath: "",
      sourceUrl: "",
      dataSize: file.size,
      duration: Math.max(1, Math.round(seconds)),
      soundType: file.type,
      file,
    });
    return send(conversation, created);
  }

  // One album upload: plain, or sealed first and uploaded as "<name>.enc".
  async function uploadItem(file: File, seal: boolean): Promise<{ url: string; enc?: MediaEnc }> {
    if (!seal) return { url: await deps.uploadWithRetry(file) };
    const { sealed, enc } = await deps.sealMedia(new Uint8Array(await file.arrayBuffer()));
    const sealedFile = new File([sealed as BlobPart], `${file.name}.enc`, {
      type: file.type || "application/octet-stream",
    });
    return { url: await deps.uploadWithRetry(sealedFile), enc };
  }

  async function albumItem(file: File, seal: boolean): Promise<AlbumItem> {
    if (!file.type.startsWith("video/")) {
      const { width, height } = await deps.imageSize(file).catch(() => ({ width: 0, height: 0 }));
      const { url, enc } = await uploadItem(file, seal);
      return { type: "image", url, ...(enc ? { enc } : {}), width, height };
    }
    let snapshot: VideoSnapshot | null = null;
    try {
      snapshot = await deps.videoSnapshot(file);
    } catch (failure) {
      deps.log(`album cover failed (${file.name}): ${errorText(failure)}`);
    }
    const cover = snapshot ? await uploadItem(snapshot.file, seal) : null;
    const { url, enc } = await uploadItem(file, seal);
    return {
      type: "video",
      url,
      ...(enc ? { enc } : {}),
      ...(cover ? { cover: cover.url, ...(cover.enc ? { coverEnc: cover.enc } : {}) } : {}),
      width: snapshot?.width ?? 0,
      height: snapshot?.height ?? 0,
      duration: snapshot?.duration ?? 0,
    };
  }

  async function sendAlbum(
    conversation: Conversation,
    files: readonly File[],
    caption: string,
  ): Promise<{ failed: File[]; reason: string }> {
    const seal = await deps.sealsMedia(conversation.conversationID).catch(() => false);
    const items: AlbumItem[] = [];
    const failed: File[] = [];
    let reason = "";
    for (const file of files) {
      try {
        items.push(await albumItem(file, seal));
      } catch (failure) {
        failed.push(file);
        if (reason === "") reason = errorText(failure);
      }
    }
    if (items.length === 0) throw new Error(reason || "Could not upload any of the selected media");
    const { text, entities } = parseMarkup(caption.trim());
    const created = await client().createCustomMessage({
      data: buildAlbumData(items, text, entities),
      extension: "",
      description: albumDescription(text),
    });
    try {
      await send(conversation, created);
    } catch (failure) {
      if (failure instanceof FailedSend) throw new FailedSend(failure.message, failure.failed, failed);
      throw failure;
    }
    return { failed, reason };
  }

  async function sendMergedForward(
    conversation: Conversation,
    messages: readonly Message[],
    title: string,
  ): Promise<Message> {
    const context = deps.text();
    const summaryList = messages
      .slice(0, 5)
      .map((message) => `${asText(message.senderNickname)}: ${messageSummary(message, context)}`);
    const created = await client().createMergerMessage({ messageList: messages, title, summaryList });
    return send(conversation, created);
  }

  async function forwardMessage(conversation: Conversation, message: Message): Promise<Message> {
    return send(conversation, await client().createForwardMessage(message));
  }

  // A failed message goes out again in its own place in the thread.
  function resendMessage(conversation: Conversation, message: Message): Promise<Message> {
    const again = { ...message, status: MessageStatus.sending };
    deps.conversations.updateMessage(conversation.conversationID, again);
    return sendWithRetry(conversation, again);
  }

  async function recallMessage(conversation: Conversation, message: Message): Promise<void> {
    await client().revokeMessage({
      conversationID: conversation.conversationID,
      clientMsgID: message.clientMsgID,
    });
    await deps.reloadHistory(conversation);
  }

  async function deleteThreadMessage(conversation: Conversation, message: Message): Promise<void> {
    await client().deleteMessage({
      conversationID: conversation.conversationID,
      clientMsgID: message.clientMsgID,
    });
    deps.conversations.removeMessage(conversation.conversationID, message.clientMsgID);
  }

  function setTypingState(conversation: Conversation, typing: boolean): void {
    if (typing === typingSent) return;
    typingSent = typing;
    client()
      .changeInputStates({ conversationID: conversation.conversationID, focus: typing })
      .catch(() => undefined);
  }

  return {
    sendWithRetry,
    sendText,
    sendMention,
    sendQuote,
    sendPicture,
    sendVideo,
    sendFile,
    sendMedia,
    sendVoice,
    sendAlbum,
    sendMergedForward,
    forwardMessage,
    resendMessage,
    recallMessage,
    deleteThreadMessage,
    setTypingState,
    /** Every sign-in reset: the core forgets typing with the session. */
    resetTyping(): void {
      typingSent = false;
    },
  };
}

export type Sender = ReturnType<typeof createSender>;

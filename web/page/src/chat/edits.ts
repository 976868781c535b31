import { asNumber, asRecord, asText, ContentType, customData, readJsonObject, type Message } from "./records";

export const EDIT_CUSTOM_TYPE = 934;

/** An edit of an earlier text message, as read from an edit message. */
export interface MessageEdit {
  targetID: string;
  text: string;
  ex: string;
  at: number;
  editor: string;
}

export interface RecordedEdit {
  text: string;
  ex: string;
  at: number;
}

export function isEditMessage(message: Message): boolean {
  return customData(message)?.customType === EDIT_CUSTOM_TYPE;
}

/** The edit an edit message carries; null when it is not one or names no target. */
export function readEdit(message: Message): MessageEdit | null {
  const data = customData(message);
  if (data?.customType !== EDIT_CUSTOM_TYPE) return null;
  const body = asRecord(data.data);
  const targetID = asText(body?.clientMsgId);
  if (!body || targetID === "") return null;
  const at = typeof body.at === "number" && Number.isFinite(body.at) ? body.at : asNumber(message.sendTime);
  return { targetID, text: asText(body.text), ex: asText(body.ex), at, editor: asText(message.sendID) };
}

export function recordedEdit(message: Message): RecordedEdit | null {
  const edited = asRecord(readJsonObject(message.localEx)?.edited);
  if (!edited) return null;
  return { text: asText(edited.text), ex: asText(edited.ex), at: asNumber(edited.at) };
}

export const recordedEditJson = (edit: RecordedEdit | MessageEdit) =>
  JSON.stringify({ edited: { text: edit.text, ex: edit.ex, at: edit.at } });

/** The newest edit per edited message; on equal times the first read stays. */
export function latestEdits(messages: readonly Message[]): Map<string, MessageEdit> {
  const newest = new Map<string, MessageEdit>();
  for (const message of messages) {
    const edit = readEdit(message);
    if (!edit) continue;
    const held = newest.get(edit.targetID);
    if (!held || edit.at > held.at) newest.set(edit.targetID, edit);
  }
  return newest;
}

// Only the author may edit, only text, and only forward in time: anyone can send an edit message.
export function applyEdit(message: Message, edit: MessageEdit): Message | null {
  if (message.clientMsgID !== edit.targetID) return null;
  if (message.contentType !== ContentType.text) return null;
  if (edit.editor === "" || message.sendID !== edit.editor) return null;
  const recorded = recordedEdit(message);
  if (recorded && recorded.at >= edit.at) return null;
  // Other local marks (the clear mark) stay beside the recorded edit.
  const localEx = JSON.stringify({
    ...readJsonObject(message.localEx),
    ...JSON.parse(recordedEditJson(edit)),
  });
  return { ...message, textElem: { ...message.textElem, content: edit.text }, ex: edit.ex, localEx };
}

export function withRecordedEdit(message: Message): Message {
  if (message.contentType !== ContentType.text) return message;
  const recorded = recordedEdit(message);
  if (!recorded || recorded.text === "") return message;
  return { ...message, textElem: { ...message.textElem, content: recorded.text }, ex: recorded.ex };
}

/** One promise chain per key; a new task runs after the previous one for its key settled. */
export function createKeyedQueue() {
  const chains = new Map<string, Promise<void>>();
  return {
    run(key: string, task: () => Promise<void>): Promise<void> {
      const previous = chains.get(key) ?? Promise.resolve();
      const next = previous.then(task, task).catch(() => undefined);
      chains.set(key, next);
      void next.then(() => {
        if (chains.get(key) === next) chains.delete(key);
      });
      return next;
    },
    size: () => chains.size,
  };
}

import { errorText } from "../errorText";
import { applyEdit, latestEdits, withRecordedEdit } from "./edits";
import { messageListOf, type HistoryClient } from "./history";
import { previewKey, type PreviewStore } from "./previewStore";
import { asNumber, asText, readJsonObject, type Conversation, type Message } from "./records";
import { messageSummary, type TextContext } from "./summary";

export const PREVIEW_FETCH_COUNT = 20;

export interface PreviewDeps {
  client(): Pick<HistoryClient, "getAdvancedHistoryMessageList">;
  previews: PreviewStore;
  log(line: string): void;
  text(): TextContext;
}

/** The latest message of a conversation record (its JSON text), or null when unreadable. */
export function latestMessageOf(conversation: Conversation): Message | null {
  const message = readJsonObject(conversation.latestMsg);
  return message ? (message as Message) : null;
}

// The preview of a conversation row: the latest message's summary, or, when that shows nothing (an
// edit, a bot signal), the newest earlier message's, fetched once per key.
export function createPreviews(deps: PreviewDeps) {
  const fetching = new Set<string>();

  async function fetchPreview(conversationID: string, key: string): Promise<void> {
    fetching.add(key);
    try {
      const answer = await deps.client().getAdvancedHistoryMessageList({
        conversationID,
        count: PREVIEW_FETCH_COUNT,
        startClientMsgID: "",
        viewType: 0,
      });
      const list = messageListOf(answer.data);
      const edits = latestEdits(list);
      const context = deps.text();
      const candidates = list
        .map((message) => {
          const edit = edits.get(message.clientMsgID);
          return (edit && applyEdit(message, edit)) || withRecordedEdit(message);
        })
        .filter((message) => messageSummary(message, context) !== "");
      const newest = candidates.reduce<Message | null>(
        (best, message) => (!best || asNumber(message.sendTime) > asNumber(best.sendTime) ? message : best),
        null,
      );
      deps.previews.set(key, newest ? messageSummary(newest, context) : "");
    } catch (failure) {
      deps.log(`conversation preview: ${errorText(failure)}`);
    } finally {
      fetching.delete(key);
    }
  }

  return {
    /** The preview text now; starts the fetch when the store does not know it yet. */
    previewOf(conversation: Conversation): string {
      const latest = latestMessageOf(conversation);
      if (!latest) return "";
      const summary = messageSummary(withRecordedEdit(latest), deps.text());
      if (summary !== "") return summary;
      const key = previewKey(conversation.conversationID, asText(latest.clientMsgID));
      const known = deps.previews.get(key);
      if (known !== undefined) return known;
      if (!fetching.has(key)) void fetchPreview(conversation.conversationID, key);
      return "";
    },
  };
}

import type { SessionParts } from "../login/session";
import { asRecord } from "../chat/records";
import { messageListOf } from "../chat/history";
import { MEDIA_CONTENT_TYPES } from "../media/mediaEncIndex";
import { mediaEncIndex } from "../media/resolveMediaUrl";
import { recordUploadProgress } from "../media/uploadProgress";
import { composer } from "./page";

// What the composer and media add to every session: the typing state starts over at each sign-in
// reset; upload progress follows the core's events; the media index gets the core's local search.
export function composerSessionParts(base: SessionParts): SessionParts {
  return {
    ...base,
    reset: () => {
      base.reset();
      composer.resetTyping();
    },
    wireEvents: (client, callbacks) => {
      base.wireEvents(client, callbacks);
      client.on("OnProgress", (record) => recordUploadProgress(record.data));
      mediaEncIndex.setSearch(async (conversationID, page, size) => {
        const answer = await client.searchLocalMessages({
          conversationID,
          keywordList: [],
          messageTypeList: MEDIA_CONTENT_TYPES,
          pageIndex: page,
          count: size,
        });
        const items = asRecord(answer.data)?.searchResultItems;
        return (Array.isArray(items) ? items : []).flatMap((item) => messageListOf(item));
      });
    },
  };
}

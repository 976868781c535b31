// Conversation operations over `local_conversations`.
import { RecvMsgOpt } from "@zelquin/core/records";
import { NotFound, OperationFailed } from "../answer.js";
import { TABLES } from "../schema.js";
import { tableRef } from "../store.js";
import {
  deleteBy,
  getBy,
  insertMany,
  insertOne,
  listBy,
  listIn,
  noSuch,
  pageOf,
  recordArg,
  text,
  type Operations,
} from "./common.js";

const conversations = tableRef(TABLES.conversations);
const noConversation = noSuch("conversation");
/** Pinned first, then by the latest of the last message and the draft. */
const LIST_ORDER = `"is_pinned" desc, max("latest_msg_send_time", ifnull("draft_text_time", 0)) desc`;
const LISTED = `"latest_msg_send_time" > 0`;

export function conversationOperations(now: () => number): Operations {
  return {
    getConversation: getBy(conversations, ["conversation_id"], noConversation),

    getAllConversationList: (store) =>
      store.list(conversations, {}, { condition: LISTED, orderBy: LIST_ORDER }),

    getAllConversationListToSync: listBy(conversations),

    getHiddenConversationList: (store) =>
      store.list(conversations, {}, { condition: `"latest_msg_send_time" = 0` }),

    getConversationListSplit: (store, offset, count) =>
      store.list(
        conversations,
        {},
        {
          condition: LISTED,
          orderBy: LIST_ORDER,
          ...pageOf(offset, count),
        },
      ),

    getMultipleConversation: listIn(conversations, "conversation_id"),

    getConversationByUserID: (store, userID) =>
      store.get(
        conversations,
        { user_id: userID, conversation_type: 1 },
        `no conversation with user ${String(userID)}`,
      ),

    insertConversation: insertOne(conversations),
    batchInsertConversationList: insertMany(conversations),

    /** (conversation id, fields JSON), or one conversation record that carries its id. */
    async updateColumnsConversation(store, first, fields) {
      let conversationID: unknown = first;
      let values;
      if (fields === undefined) {
        values = recordArg(first, "conversation");
        conversationID = values.conversationID;
      } else {
        values = recordArg(fields, "fields");
      }
      if (typeof conversationID !== "string") throw new OperationFailed("conversation id must be a text");
      const changed = await store.update(conversations, values, { conversation_id: conversationID });
      if (changed === 0) throw new NotFound(noConversation(conversationID));
    },

    async setConversationDraft(store, conversationID, draftText) {
      const draft = text(draftText, "draft text");
      const changed = await store.update(
        conversations,
        { draftText: draft, draftTextTime: draft === "" ? 0 : now() },
        { conversation_id: conversationID },
      );
      if (changed === 0) throw new NotFound(noConversation(conversationID));
    },

    deleteConversation: deleteBy(conversations, ["conversation_id"]),
    deleteAllConversation: deleteBy(conversations, []),

    /** Unread messages of the conversations that notify; a row stored without the option has the default. */
    async getTotalUnreadMsgCount(store) {
      const [row] = await store.query(
        `select ifnull(sum("unread_count"), 0) as "total" from ${conversations.sqlName} where ifnull("recv_msg_opt", ?) = ?`,
        [RecvMsgOpt.ReceiveAndNotify, RecvMsgOpt.ReceiveAndNotify],
      );
      return Number(row?.total ?? 0);
    },
  };
}

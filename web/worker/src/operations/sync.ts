// Sync bookkeeping: versions, notification seqs, the sending list, unread lists, the app version, uploads.
import { NotFound } from "../answer.js";
import { TABLES } from "../schema.js";
import {
  deleteBy,
  getBy,
  insertMany,
  insertOne,
  integer,
  listBy,
  refs,
  updateOne,
  type Operations,
} from "./common.js";

const t = refs({
  versions: TABLES.syncVersions,
  notificationSeqs: TABLES.notificationSeqs,
  sending: TABLES.sendingMessages,
  unread: TABLES.unreadMessages,
  appVersion: TABLES.appSdkVersion,
  uploads: TABLES.uploads,
});

export const syncOperations: Operations = {
  getVersionSync: getBy(
    t.versions,
    ["table_name", "entity_id"],
    (tableName, entityID) => `no version of ${String(tableName)} ${String(entityID)}`,
  ),
  setVersionSync: insertOne(t.versions, true),
  deleteVersionSync: deleteBy(t.versions, ["table_name", "entity_id"]),

  setNotificationSeq: async (store, conversationID, seq) => {
    await store.insert(t.notificationSeqs, { conversationID, seq: integer(seq, "seq") }, true);
  },
  batchInsertNotificationSeq: insertMany(t.notificationSeqs, true),
  getNotificationAllSeqs: listBy(t.notificationSeqs),

  insertSendingMessage: insertOne(t.sending, true),
  deleteSendingMessage: deleteBy(t.sending, ["conversation_id", "client_msg_id"]),
  getAllSendingMessages: listBy(t.sending),

  batchInsertConversationUnreadMessageList: insertMany(t.unread, true),
  deleteConversationUnreadMessageList: async (store, conversationID, sendTime) =>
    store.remove(
      t.unread,
      { conversation_id: conversationID },
      { sql: `"send_time" <= ?`, params: [integer(sendTime, "send time")] },
    ),

  getAppSDKVersion: async (store) => {
    const [version] = await store.list(t.appVersion, {}, { limit: 1 });
    if (version === undefined) throw new NotFound("no app sdk version");
    return version;
  },
  setAppSDKVersion: async (store, value) => {
    await store.transaction(async () => {
      await store.remove(t.appVersion, {});
      await insertOne(t.appVersion)(store, value);
    });
  },

  getUpload: getBy(t.uploads, ["part_hash"], (partHash) => `no upload with part hash ${String(partHash)}`),
  insertUpload: insertOne(t.uploads),
  updateUpload: updateOne(t.uploads, (upload) => `no upload with part hash ${String(upload.partHash)}`),
  deleteUpload: deleteBy(t.uploads, ["part_hash"]),
};

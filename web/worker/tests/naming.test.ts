import { describe, expect, it } from "vitest";
import { keyOf, recordToColumns, rowToRecord } from "../src/naming.js";
import { MESSAGE_TABLE, TABLES } from "../src/schema.js";

describe("row and record naming", () => {
  it.each([
    ["user_id", "userID"],
    ["client_msg_id", "clientMsgID"],
    ["face_url", "faceURL"],
    ["sender_face_url", "senderFaceURL"],
    ["user_group_face_url", "userGroupFaceURL"],
    ["recv_msg_opt", "recvMsgOpt"],
    ["sender_nick_name", "senderNickName"],
    ["id_list", "idList"],
    ["msg_first_modify_time", "msgFirstModifyTime"],
  ])("%s ↔ %s", (column, key) => {
    expect(keyOf(column)).toBe(key);
  });

  it("gives every column of every table its own key", () => {
    for (const table of [...Object.values(TABLES), MESSAGE_TABLE]) {
      const keys = table.columns.map((column) => keyOf(column.name));
      expect(new Set(keys).size, table.name).toBe(keys.length);
      expect(
        keys.every((key) => /^[a-z][A-Za-z]*$/.test(key)),
        table.name,
      ).toBe(true);
    }
  });

  it("turns the listed flags into booleans on the way out and back into numbers on the way in", () => {
    const record = rowToRecord(TABLES.conversations, {
      conversation_id: "g_1",
      is_pinned: 1,
      is_msg_destruct: 0,
      unread_count: 1,
    });
    expect(record).toMatchObject({
      conversationID: "g_1",
      isPinned: true,
      isMsgDestruct: false,
      unreadCount: 1,
    });
    expect(rowToRecord(TABLES.friends, { is_pinned: 1 }).isPinned).toBe(1);
    expect(recordToColumns(MESSAGE_TABLE, { isRead: true, clientMsgID: "c", "content; drop": "x" })).toEqual({
      columns: ["client_msg_id", "is_read"],
      values: ["c", 1],
    });
  });
});

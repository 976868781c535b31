import { describe, expect, it } from "vitest";
import {
  contentToElement,
  conversationFromJson,
  conversationIDOf,
  conversationToJson,
  elementKeyOf,
  elementToContent,
  isConversationID,
  messageFromJson,
  messageToJson,
  type MsgStruct,
} from "./index.js";

const base: MsgStruct = {
  createTime: 1,
  sendTime: 2,
  sessionType: 1,
  msgFrom: 100,
  contentType: 101,
  senderPlatformID: 5,
  seq: 0,
  isRead: false,
  status: 2,
};

describe("MsgStruct JSON", () => {
  it("writes keys in record order and leaves out empty texts and absent records", () => {
    const message: MsgStruct = {
      ...base,
      localEx: "l",
      clientMsgID: "c1",
      sendID: "b",
      recvID: "",
      content: '{"content":"hi"}',
      textElem: undefined,
    };
    expect(messageToJson(message)).toBe(
      '{"clientMsgID":"c1","createTime":1,"sendTime":2,"sessionType":1,"sendID":"b","msgFrom":100,' +
        '"contentType":101,"senderPlatformID":5,"content":"{\\"content\\":\\"hi\\"}","seq":0,"isRead":false,' +
        '"status":2,"localEx":"l"}',
    );
  });

  it("reads a record back, filling numbers and flags, and refuses wrong types", () => {
    const read = messageFromJson('{"clientMsgID":"x","contentType":101}');
    expect(read).toEqual({
      ok: true,
      value: {
        ...base,
        clientMsgID: "x",
        createTime: 0,
        sendTime: 0,
        sessionType: 0,
        msgFrom: 0,
        senderPlatformID: 0,
        status: 0,
      },
    });
    expect(messageFromJson('{"seq":"7"}')).toEqual({ ok: false, error: "message.seq: expected an integer" });
    expect(messageFromJson("[1]").ok).toBe(false);
  });
});

describe("content and element", () => {
  it.each([
    [101, "textElem"],
    [102, "pictureElem"],
    [103, "soundElem"],
    [104, "videoElem"],
    [105, "fileElem"],
    [106, "atTextElem"],
    [107, "mergeElem"],
    [108, "cardElem"],
    [109, "locationElem"],
    [110, "customElem"],
    [119, "customElem"],
    [120, "customElem"],
    [113, "typingElem"],
    [114, "quoteElem"],
    [115, "faceElem"],
    [117, "advancedTextElem"],
    [116, "notificationElem"],
    [111, "notificationElem"],
    [1501, "notificationElem"],
  ])("content type %i is carried by %s", (contentType, key) => {
    expect(elementKeyOf(contentType)).toBe(key);
  });

  it("a picture read from a query has pictureElem filled and no content key", () => {
    const stored: MsgStruct = {
      ...base,
      contentType: 102,
      content: JSON.stringify({
        sourcePath: "/a.png",
        sourcePicture: { uuid: "u", size: 10, width: 2, height: 3, url: "" },
      }),
    };
    const shown = contentToElement(stored);
    expect(shown.ok).toBe(true);
    if (!shown.ok) return;
    expect(shown.value.content).toBeUndefined();
    expect(shown.value.pictureElem).toEqual({
      sourcePath: "/a.png",
      sourcePicture: { uuid: "u", size: 10, width: 2, height: 3, url: "" },
    });
    expect(messageToJson(shown.value)).not.toContain('"content"');
    expect(messageToJson(shown.value)).toContain(
      '"pictureElem":{"sourcePath":"/a.png","sourcePicture":{"uuid":"u","size":10,"width":2,"height":3}}',
    );
  });

  it("a notification keeps its payload in detail, and type 116 is a notification", () => {
    for (const contentType of [1501, 116]) {
      const shown = contentToElement({ ...base, contentType, content: '{"detail":"{\\"group\\":1}"}' });
      expect(shown).toMatchObject({ ok: true, value: { notificationElem: { detail: '{"group":1}' } } });
      if (shown.ok) expect(shown.value.textElem).toBeUndefined();
    }
  });

  it("builds content from the element and clears the elements, both ways round", () => {
    const quoteMessage: MsgStruct = { ...base, clientMsgID: "q", textElem: { content: "orig" } };
    const created: MsgStruct = { ...base, contentType: 114, quoteElem: { text: "re", quoteMessage } };
    const stored = elementToContent(created);
    expect(stored.ok).toBe(true);
    if (!stored.ok) return;
    expect(stored.value.quoteElem).toBeUndefined();
    // The quoted message travels whole inside the content.
    expect(JSON.parse(stored.value.content!)).toEqual({ text: "re", quoteMessage });
    const back = contentToElement(stored.value);
    expect(back.ok && back.value.quoteElem?.text).toBe("re");
  });

  it("fails a content that does not parse or does not fit the element, and an element that is missing", () => {
    expect(contentToElement({ ...base, content: "{not json" }).ok).toBe(false);
    expect(contentToElement({ ...base, contentType: 115, content: '{"index":"one"}' })).toEqual({
      ok: false,
      error: "faceElem.index: expected an integer",
    });
    expect(elementToContent({ ...base, contentType: 101 })).toEqual({
      ok: false,
      error: "message of content type 101 has no textElem",
    });
  });
});

describe("conversation ids", () => {
  it.each([
    [{ sessionType: 1, sendID: "b", recvID: "a" }, "si_a_b"],
    [{ sessionType: 1, sendID: "a", recvID: "b" }, "si_a_b"],
    // byte order: U+FFFD (EF BF BD) sorts before U+1F600 (F0 9F 98 80) although its UTF-16 unit is larger
    [{ sessionType: 1, sendID: "\u{1F600}", recvID: "\uFFFD" }, "si_\uFFFD_\u{1F600}"],
    [{ sessionType: 2, groupID: "77" }, "g_77"],
    [{ sessionType: 3, groupID: "77" }, "sg_77"],
    [{ sessionType: 4, sendID: "z", recvID: "a" }, "sn_z_a"],
    [{ sessionType: 9, sendID: "z", recvID: "a" }, ""],
  ])("%o → %s", (parties, id) => {
    expect(conversationIDOf(parties)).toBe(id);
  });

  it.each(["si_1_2", "si_bot_x_42", "g_77", "sg_9a-b", "sn_sys_u1", "n_u1"])("accepts %s", (id) => {
    expect(isConversationID(id)).toBe(true);
  });

  it.each([
    "",
    "si_",
    "si_a",
    "x_1",
    "g_",
    'g_1"; drop table local_users; --',
    "g_1 2",
    "sg_a/../b",
    "g_" + "1".repeat(127),
    "g_1\u0000",
  ])("refuses %j", (id) => {
    expect(isConversationID(id)).toBe(false);
  });
});

describe("LocalConversation", () => {
  it("writes every key in order and reads missing texts as empty", () => {
    const json = conversationToJson({ conversationID: "si_a_b", isPinned: true });
    expect(Object.keys(JSON.parse(json))).toEqual([
      "conversationID",
      "conversationType",
      "userID",
      "groupID",
      "showName",
      "faceURL",
      "recvMsgOpt",
      "unreadCount",
      "groupAtType",
      "latestMsg",
      "latestMsgSendTime",
      "draftText",
      "draftTextTime",
      "isPinned",
      "isPrivateChat",
      "burnDuration",
      "isNotInGroup",
      "updateUnreadCountTime",
      "attachedInfo",
      "ex",
      "maxSeq",
      "minSeq",
      "msgDestructTime",
      "isMsgDestruct",
    ]);
    const read = conversationFromJson('{"conversationID":"g_1","unreadCount":3}');
    expect(read.ok && [read.value.showName, read.value.unreadCount, read.value.isPinned]).toEqual([
      "",
      3,
      false,
    ]);
  });
});

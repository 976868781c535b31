import { describe, expect, it } from "vitest";
import {
  GetMaxSeqReq,
  GetMaxSeqResp,
  GetSeqMessageReq,
  MsgData,
  PushMessages,
  SendMsgResp,
  SubUserOnlineStatusTips,
} from "../src/connection/messages.ts";
import { decodeProto, encodeProto, field, message, repeated } from "../src/connection/protobuf.ts";

const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString("hex");
const bytes = (text: string) => new Uint8Array(Buffer.from(text.replace(/\s/g, ""), "hex"));

describe("protobuf codec", () => {
  it("writes the reference bytes", () => {
    expect(hex(encodeProto(GetMaxSeqReq, { userID: "u" }))).toBe("0a0175");
    expect(hex(encodeProto(GetMaxSeqResp, { maxSeqs: { c: 5 } }))).toBe("0a050a01631005");
    expect(
      hex(
        encodeProto(GetSeqMessageReq, {
          userID: "u",
          conversations: [{ conversationID: "c", seqs: [1, 300] }],
          order: 0,
        }),
      ),
    ).toBe("0a01751208120163" + "1a0301ac02");
    expect(hex(encodeProto(message({ v: field(1, "int32") }), { v: -1 }))).toBe("08ffffffffffffffffff01");
    expect(hex(encodeProto(MsgData, { options: { offlinePush: false } }))).toBe(
      "9a010f0a0b" + Buffer.from("offlinePush").toString("hex") + "1000",
    );
  });

  it("round-trips a full message with nested, repeated, map and 64-bit fields", () => {
    const msg = {
      ...(decodeProto(MsgData, new Uint8Array()) as { ok: true; value: MsgData }).value,
      sendID: "u1",
      recvID: "u2",
      clientMsgID: "c-1",
      senderPlatformID: 7,
      sessionType: 1,
      contentType: 101,
      content: new TextEncoder().encode('{"content":"héllo 🚀"}'),
      seq: 2 ** 40 + 3,
      sendTime: 1_765_000_000_123,
      status: -2,
      isRead: true,
      options: { history: false, unreadCount: true },
      offlinePushInfo: {
        title: "",
        desc: "",
        ex: "",
        iOSPushSound: "",
        iOSBadgeCount: false,
        signalInfo: "",
      },
      atUserIDList: ["a", "AtAllTag"],
      ex: "x",
    };
    const decoded = decodeProto(MsgData, encodeProto(MsgData, msg));
    expect(decoded).toEqual({ ok: true, value: msg });
    const push = { msgs: { si_a_b: { Msgs: [msg, msg], isEnd: true, endSeq: 9 } }, notificationMsgs: {} };
    expect(decodeProto(PushMessages, encodeProto(PushMessages, push))).toEqual({ ok: true, value: push });
    const tips = {
      subscribers: [
        { userID: "u", onlinePlatformIDs: [3, 7] },
        { userID: "v", onlinePlatformIDs: [] },
      ],
    };
    expect(decodeProto(SubUserOnlineStatusTips, encodeProto(SubUserOnlineStatusTips, tips))).toEqual({
      ok: true,
      value: tips,
    });
  });

  it("reads what the encoder does not write: unpacked numbers, any order, repeats, unknown fields, partial map entries", () => {
    const numbers = message({ n: repeated(1, "int64"), s: field(2, "string"), inner: field(3, SendMsgResp) });
    // n unpacked (1, 2), then packed (3); s twice (last wins); unknown fields of every wire type;
    // inner twice (merged).
    const data = bytes(
      "0801 0802 0a0103 1201 61 1201 62 2005 2d01020304 29 0102030405060708 5a0178 1a03 120163 1a03 0a0164",
    );
    const decoded = decodeProto(numbers, data);
    expect(decoded).toEqual({
      ok: true,
      value: {
        n: [1, 2, 3],
        s: "b",
        inner: { serverMsgID: "d", clientMsgID: "c", sendTime: 0, modify: undefined },
      },
    });
    const merged = decodeProto(SendMsgResp, bytes("0a0161 1203 6a6b6c 0a0162"));
    expect(merged).toMatchObject({ ok: true, value: { serverMsgID: "b", clientMsgID: "jkl" } });
    expect(decodeProto(GetMaxSeqResp, bytes("0a03 0a0163 0a02 1005"))).toEqual({
      ok: true,
      value: { maxSeqs: { c: 0, "": 5 }, minSeqs: {} },
    });
  });

  it.each([
    ["a truncated varint", "08ff"],
    ["a length beyond the message", "0a05 75"],
    ["a group wire type", "0b"],
    ["a string sent as a varint", "0801"],
  ])("rejects %s", (_label, data) => {
    expect(decodeProto(GetMaxSeqReq, bytes(data)).ok).toBe(false);
  });
});

// Long-connection messages for tests: the empty `MsgData` (every field at its zero value) and a
// one-to-one text message.
import { MsgData } from "../../src/connection/messages.ts";
import { decodeProto } from "../../src/connection/protobuf.ts";

export const emptyMsg = (decodeProto(MsgData, new Uint8Array()) as { ok: true; value: MsgData }).value;

export const textMsg = (sendID: string, recvID: string, clientMsgID: string, content: string): MsgData => ({
  ...emptyMsg,
  sendID,
  recvID,
  clientMsgID,
  sessionType: 1,
  msgFrom: 100,
  contentType: 101,
  content: new TextEncoder().encode(JSON.stringify({ content })),
});

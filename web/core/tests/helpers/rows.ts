// A stand-in of the IM core's rows for key-group tests: a device's stored messages and the callbacks
// the manager reads, rewrites and sends them through.
import type { FakeClock } from "../../src/connection/clock.ts";
import type { MsgData } from "../../src/connection/messages.ts";
import type { ManagerHooks } from "../../src/e2ee/manager.ts";
import { REFUSED, type RecoveredMessage } from "../../src/e2ee/ordered.ts";
import { IsHiddenPlaceholder, IsPlaceholder } from "../../src/e2ee/placeholders.ts";
import { drive, type TestDevice } from "./e2eeDevice.ts";

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (value: Uint8Array) => new TextDecoder().decode(value);

export interface Row {
  sendID: string;
  contentType: number;
  content: string;
  status: number;
  sendTime: number;
}

/** A text row as stored once sent. */
export const textRow = (sendID: string, content: string, sendTime: number): Row => ({
  sendID,
  contentType: 101,
  content,
  status: 2,
  sendTime,
});

/** Gives a device rows and the IM core's callbacks over them; what it sends goes to `outbox`. */
export function withRows<T extends TestDevice>(device: T) {
  const rows = new Map<string, Row>();
  const outbox: Array<{ conversationID: string; content: Uint8Array }> = [];
  const hooks: ManagerHooks = {
    readMessage: async (_ctx, _conversationID, clientMsgID) => {
      const row = rows.get(clientMsgID);
      if (!row || row.content === "" || IsPlaceholder(row.content)) return undefined;
      return {
        ContentType: row.contentType,
        Content: bytes(row.content),
        SendTime: row.sendTime,
        Sender: row.sendID,
      };
    },
    rewriteMessage: async (_ctx, _conversationID, item: RecoveredMessage) => {
      const row = rows.get(item.ClientMsgID);
      if (!row) return { text: "e2ee recover: row not stored yet" } as never;
      if (!IsPlaceholder(row.content)) return undefined;
      if (item.Sender !== "" && item.Sender !== row.sendID && item.Sender !== device.userID) return REFUSED;
      if (row.status === 4 && IsHiddenPlaceholder(row.content)) row.status = 2;
      row.content = text(item.Content);
      if (item.ContentType !== 0) row.contentType = item.ContentType;
      return undefined;
    },
    sendHandshake: async (_ctx, conversationID, content) => void outbox.push({ conversationID, content }),
  };
  device.manager.hooks = { ...device.manager.hooks, ...hooks };
  return Object.assign(device, { rows, outbox });
}
export type RowDevice = ReturnType<typeof withRows<TestDevice>>;

/** Receives a batch and stores its rows as the IM core would. */
export async function receiveRows(
  clock: FakeClock,
  to: RowDevice,
  conversationID: string,
  messages: MsgData[],
  ctx = to.ctx,
): Promise<void> {
  to.manager.welcomed.close();
  await drive(clock, to.manager.DecryptBatch(ctx, conversationID, messages));
  for (const message of messages)
    if (!to.rows.has(message.clientMsgID))
      to.rows.set(message.clientMsgID, {
        sendID: message.sendID,
        contentType: message.contentType,
        content: text(message.content),
        status: message.status,
        sendTime: message.sendTime,
      });
  await drive(clock, to.manager.BatchInserted(to.ctx, conversationID));
}

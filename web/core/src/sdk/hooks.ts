// The seams where end-to-end encryption will sit: every outgoing message passes `beforeSend` just
// before it goes to the server, and every received batch passes `receive` per conversation before it
// is classified and stored. Without an encryption manager both leave the messages as they are.
import type { Context } from "../connection/context.ts";
import type { ImError } from "../connection/errors.ts";
import type { MsgData } from "../connection/messages.ts";
import type { LocalMessage } from "./convert.ts";

export interface MessageHooks {
  /** May replace the outgoing content bytes; an error fails the send (the message is marked failed). */
  beforeSend(ctx: Context, conversationID: string, outgoing: Partial<MsgData>): Promise<ImError | undefined>;
  /** May change the received messages of one conversation in place. */
  receive(ctx: Context, conversationID: string, msgs: MsgData[]): Promise<void>;
  /** Told after a batch of one conversation was stored. */
  stored(ctx: Context, conversationID: string, rows: LocalMessage[]): Promise<void>;
  /** Takes the directory's business notices (keys beginning "e2ee."); they never reach the page. */
  notice?(ctx: Context, key: string, data: string): Promise<void>;
}

export const plainHooks: MessageHooks = {
  beforeSend: async () => undefined,
  receive: async () => {},
  stored: async () => {},
};

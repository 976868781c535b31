// The seams where end-to-end encryption sits: every outgoing message passes `beforeSend` just before
// it goes to the server (a media message passes `media` before its first upload), and every received
// batch passes `receive` per conversation before it is classified and stored. Without an encryption
// manager they leave the messages as they are.
import type { Context } from "../connection/context.ts";
import type { ImError, Result } from "../connection/errors.ts";
import type { MsgData } from "../connection/messages.ts";
import type { MediaEnc } from "../media/format.ts";
import type { LocalMessage } from "./convert.ts";
import type { Session } from "./session.ts";

/** Seals the file registered under a uuid in place and answers what opens it. */
export type MediaSealer = (uuid: string) => Promise<Result<MediaEnc>>;

export interface MessageHooks {
  /** May replace the outgoing content bytes; an error fails the send (the message is marked failed). */
  beforeSend(ctx: Context, conversationID: string, outgoing: Partial<MsgData>): Promise<ImError | undefined>;
  /**
   * Asked before any file of a media message is uploaded: an error refuses the message (nothing is
   * uploaded), a sealer seals every file before its upload.
   */
  media?(
    ctx: Context,
    conversationID: string,
    outgoing: Partial<MsgData>,
  ): Promise<Result<MediaSealer | undefined>>;
  /**
   * May change the received messages of one conversation in place; answers the client message ids of
   * those that came clear into a conversation held as encrypted, stored with the clear mark.
   */
  receive(ctx: Context, conversationID: string, msgs: MsgData[]): Promise<ReadonlySet<string> | void>;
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

/**
 * The encryption side as the core meets it: given each login's session once the login succeeded,
 * closed at logout, and told of a message whose send is given up (its sealed copy is forgotten).
 */
export interface EncryptionSeam {
  start(session: Session): void;
  signOut(): Promise<void>;
  forgetSent(clientMsgID: string): void;
}

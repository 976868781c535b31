// The encryption side of the core's message seams: clear sends refused while encryption is expected
// and no manager runs, and the directory's notices handed to the active manager.
import { ImError } from "../connection/errors.ts";
import type { Logger } from "../connection/events.ts";
import type { MessageHooks } from "../sdk/hooks.ts";
import { REFUSED_TEXT, type Encryption } from "./lifecycle.ts";

export function encryptionHooks(encryption: Encryption, inner: MessageHooks, log: Logger): MessageHooks {
  return {
    ...inner,
    beforeSend: async (ctx, conversationID, outgoing) => {
      // Groups count as encrypted once their marker is known; until then only the ".groups" file says so.
      const refused = encryption.RefuseSend(
        conversationID,
        outgoing.contentType ?? 0,
        outgoing.sessionType ?? 0,
        false,
      );
      if (refused) {
        log.warn(ctx.operationID, "e2ee engine not open, refusing to send in the clear", {
          conversationID,
          clientMsgID: outgoing.clientMsgID ?? "",
        });
        return ImError.plain(REFUSED_TEXT);
      }
      return inner.beforeSend(ctx, conversationID, outgoing);
    },
    notice: async (ctx, key, data) => {
      await encryption.active?.HandleNotice(ctx, key, data);
      await inner.notice?.(ctx, key, data);
    },
  };
}

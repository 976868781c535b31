// The encryption side plugged into the core from above: each login's session starts a manager with the
// session's directory client and the callbacks built on its records; sign-out closes it.
import type { EncryptionSeam } from "../sdk/hooks.ts";
import type { Session } from "../sdk/session.ts";
import { groupHooks, localGroupRecords } from "./coreHooks.ts";
import { serverDirectory } from "./directory.ts";
import { Encryption } from "./lifecycle.ts";
import { messageCallbacks } from "./recovery.ts";

export class CoreEncryption extends Encryption implements EncryptionSeam {
  start(session: Session): void {
    const { config } = session;
    session.ctx.onDone(session.onLinkBack(() => this.linkBack()));
    void this.initE2EE({
      ctx: session.ctx,
      config: {
        UserID: session.userID,
        DataDir: config.dataDir,
        E2EEEnabled: config.e2eeEnabled,
        E2EEDeviceID: config.e2eeDeviceID,
      },
      dir: serverDirectory({ api: session.api, clock: session.deps.clock }),
      hooks: { ...groupHooks(localGroupRecords(session)), ...messageCallbacks(session, this) },
    });
  }

  forgetSent(clientMsgID: string): void {
    this.active?.ForgetSent(clientMsgID);
  }
}

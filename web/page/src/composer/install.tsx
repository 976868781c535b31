import { setComposerSlot } from "../chat/composerSlot";
import { Composer } from "./Composer";
import { composer } from "./page";

// Puts the composer into the chat screen's slot (once, at start).
export function installComposer(): void {
  setComposerSlot({
    render: (conversation, above) => <Composer conversation={conversation} above={above} />,
    reset: () => composer.reset(),
    dropFiles: (files) => void composer.addFiles(files),
    reply: (message) => composer.setReply(message),
    forward: (messages) => composer.openForward(messages),
    resend: (message) => void composer.resend(message),
  });
}

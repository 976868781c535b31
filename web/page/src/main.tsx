import { render } from "preact";
import { App } from "./app/App";
import { installAutomationSeam } from "./app/automation";
import { markStartup } from "./app/startupMarks";
import { accountsStore } from "./accounts/accountsStore";
import { installBotBar } from "./bots/install";
import { attachChatToSession, setMediaIndexer } from "./chat/page";
import { mediaEncIndex } from "./media/resolveMediaUrl";
import { composerSessionParts } from "./composer/session";
import { installComposer } from "./composer/install";
import { contactsSessionParts } from "./contacts/page";
import { startCoreHost, startDatabase } from "./core/host";
import { openE2eeDialog } from "./e2ee/E2eeDialogs";
import "./i18n/locale";
import { session } from "./login/session";
import { createPageSessionParts } from "./main/sessionParts";
import "./styles.css";

// The IM core's host starts before any screen: file system, engine bridge, log hook, core, watch.
const client = startCoreHost(startDatabase(accountsStore.activeAccount() !== undefined));
attachChatToSession(contactsSessionParts(composerSessionParts(createPageSessionParts())));
installComposer();
installBotBar();
setMediaIndexer((messages, conversationID) => mediaEncIndex.indexMessages(messages, conversationID));
installAutomationSeam(globalThis as unknown as Record<string, unknown>, navigator.webdriver === true, {
  client,
  session,
  openE2eeDialog,
});

const root = document.getElementById("root");
if (root) render(<App />, root);
markStartup("first-paint");

import { render } from "preact";
import { App } from "./app/App";
import { installAutomationSeam } from "./app/automation";
import { attachChatToSession } from "./chat/page";
import { startCoreHost } from "./core/host";
import "./i18n/locale";
import { session } from "./login/session";
import { createPageSessionParts } from "./main/sessionParts";
import "./styles.css";

// The IM core's host starts before any screen: file system, engine bridge, log hook, core, watch.
const client = startCoreHost();
attachChatToSession(createPageSessionParts());
installAutomationSeam(globalThis as unknown as Record<string, unknown>, navigator.webdriver === true, {
  client,
  session,
});

const root = document.getElementById("root");
if (root) render(<App />, root);

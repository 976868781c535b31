import { render } from "preact";
import { App } from "./app/App";
import { installAutomationSeam } from "./app/automation";
import { signedInScreen } from "./app/mainScreen";
import { markStartup } from "./app/startupMarks";
import { accountsStore } from "./accounts/accountsStore";
import { startCoreHost, startDatabase } from "./core/host";
import { openE2eeDialog } from "./e2ee/E2eeDialogs";
import "./i18n/locale";
import { session } from "./login/session";
import "./styles.css";

// The IM core's host starts before any screen: file system, engine bridge, log hook, core, watch.
const restoring = accountsStore.activeAccount() !== undefined;
const client = startCoreHost(startDatabase(restoring));
// The chat screen is the first one when an account is restored: its code loads beside the core's start.
if (restoring) signedInScreen.load().catch(() => undefined);
installAutomationSeam(globalThis as unknown as Record<string, unknown>, navigator.webdriver === true, {
  client,
  session,
  openE2eeDialog,
});

const root = document.getElementById("root");
if (root) render(<App />, root);
markStartup("first-paint");

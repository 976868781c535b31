import { render } from "preact";
import { App } from "./app/App";
import { installAutomationSeam } from "./app/automation";
import { signedInScreen } from "./app/mainScreen";
import { firstScreenShown, markStartup, markStep, nextPaint } from "./app/startupMarks";
import { accountsStore } from "./accounts/accountsStore";
import { startCoreHost, startDatabase } from "./core/host";
import { openE2eeDialog } from "./e2ee/E2eeDialogs";
import "./i18n/locale";
import { session } from "./login/session";
import "./styles.css";

// How long the core and the chat screen's code wait at most for the sign-in screen's QR code.
const SIGN_IN_SCREEN_BOUND_MS = 3000;

// The IM core's host starts before any screen: file system, engine bridge, log hook, core, watch.
// With an account to restore, the chat screen is the first one: the database and the core's bundle are
// fetched at once (the bundle is evaluated after the first paint), and the chat screen's code loads once
// the first frame has painted (the login waits for the core, which comes later); the sign-in screen
// needs none of it, so it all waits until its QR code shows.
markStep("script");
const restoreUserID = accountsStore.activeAccount()?.userID;
const restoring = restoreUserID !== undefined;
const signInShown = () => firstScreenShown(SIGN_IN_SCREEN_BOUND_MS);
const client = startCoreHost(startDatabase(restoreUserID), restoring ? nextPaint : signInShown, restoring);
(restoring ? nextPaint() : signInShown())
  .then(() => signedInScreen.load())
  .then(() => markStep("chat-code"))
  .catch(() => undefined); // a sign-in loads it again and reports the failure
installAutomationSeam(globalThis as unknown as Record<string, unknown>, navigator.webdriver === true, {
  client,
  session,
  openE2eeDialog,
});

const root = document.getElementById("root");
if (root) render(<App />, root);
markStartup("first-paint");

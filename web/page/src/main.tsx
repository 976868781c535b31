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
import { sleep } from "./time/timers";
import "./styles.css";

// How long the core and the chat screen's code wait at most for the sign-in screen's QR code.
const SIGN_IN_SCREEN_BOUND_MS = 3000;
// How long the first frame of a restore waits at most for the database worker.
const WORKER_BEFORE_FIRST_FRAME_MS = 100;

// The IM core's host starts before any screen: file system, engine bridge, log hook, core, watch.
// With an account to restore, the chat screen is the first one: the database and the core's bundle are
// fetched at once, and the page's first frame waits for the database worker to connect (a moment at
// most): the worker's script, and then the engine it fetches, reach it through this page's thread, which
// the first frame holds for some 80 ms, and the database that the chat screen waits for opens only after
// both. The core's bundle is evaluated after the page's next frame (which may be the blank page's, during
// the wait), and the chat screen's code loads once the first frame has painted (the login waits for the
// core); the sign-in screen needs none of it, so it all waits until its QR code shows.
markStep("script");
const restoreUserID = accountsStore.activeAccount()?.userID;
const restoring = restoreUserID !== undefined;
// What the core's evaluation and the chat screen's code wait for.
const codeAfter = restoring ? nextPaint : () => firstScreenShown(SIGN_IN_SCREEN_BOUND_MS);
const database = startDatabase(restoreUserID);
const client = startCoreHost(database, codeAfter, restoring);
const firstFrame = restoring
  ? Promise.race([database.connected().catch(() => undefined), sleep(WORKER_BEFORE_FIRST_FRAME_MS)])
  : Promise.resolve();
firstFrame
  .then(() => codeAfter())
  .then(() => signedInScreen.load())
  .then(() => markStep("chat-code"))
  .catch(() => undefined); // a sign-in loads it again and reports the failure
installAutomationSeam(globalThis as unknown as Record<string, unknown>, navigator.webdriver === true, {
  client,
  session,
  openE2eeDialog,
});

void firstFrame.then(() => {
  const root = document.getElementById("root");
  if (root) render(<App />, root);
  markStartup("first-paint");
});

import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { accountsStore } from "../accounts/accountsStore";
import { startLanguageListener, useTranslate } from "../i18n/locale";
import { LoginScreen } from "../login/LoginScreen";
import { switchSession } from "../login/session";
import { accountSwitcher } from "../main/accountSwitcher";
import { useStore } from "../store/store";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { DebugPanel } from "../ui/DebugPanel";
import { Ripple } from "../ui/Ripple";
import { Spinner } from "../ui/Spinner";
import { Toast } from "../ui/Toast";
import { BrandHeading } from "../ui/BrandHeading";
import { TitleBar } from "../ui/TitleBar";
import { UpdateDialog } from "../update/UpdateDialog";
import { E2eeDialogs } from "../e2ee/E2eeDialogs";
import { updateScheduler } from "../update/updater";
import { createBoot, type BootState } from "./boot";
import { signedInScreen, type SignedInModule } from "./mainScreen";
import { navigate, routeStore, startRouter } from "./router";

const boot = createBoot((account) => switchSession(account));

function RestoringScreen() {
  const t = useTranslate();
  return (
    <div class="screen">
      <TitleBar />
      <main class="restoring">
        <div class="login-card">
          <BrandHeading />
          <Spinner />
          <p>{t("signing_in")}</p>
        </div>
      </main>
    </div>
  );
}

// Where a route must be sent instead, or null where it shows as it is.
function redirectFor(path: string, signedIn: boolean, bootState: BootState): string | null {
  if (path === "/login") return null;
  if (path === "/chat") return signedIn ? null : "/login";
  return bootState === "authed" ? "/chat" : "/login";
}

function Routes({ bootState }: { bootState: BootState }) {
  const route = useStore(routeStore, (state) => state.route);
  const signedIn = useStore(accountsStore.store, () => {
    const active = accountsStore.activeAccount();
    return Boolean(active && active.imToken !== "" && active.userID !== "");
  });
  // While a switch runs no account is signed in for a moment; the chat screen stays meanwhile.
  const switching = useStore(accountSwitcher.store, (state) => state.switching);
  const target = redirectFor(route.path, signedIn || switching, bootState);
  const signedInCode = useStore(signedInScreen.store, (state) => state.module);

  // Before the frame is painted: an effect would first paint an empty frame and redirect after it.
  useLayoutEffect(() => {
    if (target !== null) navigate(target, { replace: true });
  }, [target]);

  // The screen the route is sent to shows in this same frame, while the route follows.
  const path = target ?? route.path;
  if (path === "/login") return <LoginScreen />;
  // A signed-in account has waited for this code already (every switch does).
  return signedInCode ? <signedInCode.ChatRoute /> : null;
}

export function App() {
  const [bootState, setBootState] = useState<BootState>(() =>
    boot.initialState(accountsStore.activeAccount()),
  );

  useEffect(() => startLanguageListener(), []);
  useEffect(() => startRouter(), []);
  useEffect(() => updateScheduler(), []);
  useEffect(() => {
    // The unread badge and the read marking come with the chat screen's code, once it has loaded.
    let stops: Array<() => void> = [];
    const start = (screen: SignedInModule | null) => {
      if (screen && stops.length === 0) stops = [screen.startUnreadBadge(), screen.startReadMarking()];
    };
    start(signedInScreen.store.get().module);
    const unsubscribe = signedInScreen.store.subscribe((state) => start(state.module));
    return () => {
      unsubscribe();
      for (const stop of stops) stop();
    };
  }, []);

  useEffect(() => {
    const active = accountsStore.activeAccount();
    if (bootState !== "restoring" || !active) return;
    let mounted = true;
    void boot.restore(active).then((state) => {
      if (mounted) setBootState(state);
    });
    return () => {
      mounted = false;
    };
  }, []);

  return (
    <>
      {bootState === "restoring" ? (
        <RestoringScreen />
      ) : (
        <>
          <Ripple />
          <Routes bootState={bootState} />
        </>
      )}
      <UpdateDialog />
      <E2eeDialogs />
      <ConfirmDialog />
      <Toast />
      <DebugPanel />
    </>
  );
}

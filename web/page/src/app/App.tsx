import { useEffect, useState } from "preact/hooks";
import { accountsStore } from "../accounts/accountsStore";
import { contacts } from "../contacts/page";
import { pendingRequestCount } from "../contacts/contactsStore";
import { startReadMarking, startUnreadBadge } from "../chat/page";
import { startLanguageListener, useTranslate } from "../i18n/locale";
import { LoginScreen } from "../login/LoginScreen";
import { MainScreen } from "../main/MainScreen";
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
import { navigate, routeStore, startRouter } from "./router";
import { ChatsScreen, ContactsTab } from "./screens";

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
  const pendingRequests = useStore(contacts.store, pendingRequestCount);

  useEffect(() => {
    if (target !== null) navigate(target, { replace: true });
  }, [target]);

  if (target !== null) return null;
  return route.path === "/login" ? (
    <LoginScreen />
  ) : (
    <MainScreen ChatsTab={ChatsScreen} ContactsTab={ContactsTab} pendingRequests={pendingRequests} />
  );
}

export function App() {
  const [bootState, setBootState] = useState<BootState>(() =>
    boot.initialState(accountsStore.activeAccount()),
  );

  useEffect(() => startLanguageListener(), []);
  useEffect(() => startRouter(), []);
  useEffect(() => updateScheduler(), []);
  useEffect(() => startUnreadBadge(), []);
  useEffect(() => startReadMarking(), []);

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

import { useRef, useState } from "preact/hooks";
import { canAddAccount, MAX_ACCOUNTS } from "../accounts/accounts";
import { accountsStore } from "../accounts/accountsStore";
import { navigate, routeStore } from "../app/router";
import { readableErrorText } from "../errorText";
import { translate, useTranslate } from "../i18n/locale";
import { fillPlaceholders } from "../i18n/text";
import type { LoginCreds } from "../ipc/types";
import { appLog } from "../log/appLog";
import { selfStore } from "../main/selfStore";
import { ServerConfigDialog } from "../settings/ServerConfigDialog";
import { useStore } from "../store/store";
import { showToast } from "../ui/toastStore";
import { BackIcon, GearIcon } from "../ui/icons";
import { Spinner } from "../ui/Spinner";
import { BrandHeading } from "../ui/BrandHeading";
import { TitleBar } from "../ui/TitleBar";
import { QrLoginPanel } from "./QrLoginPanel";
import { addAccount } from "./session";
import { reasonDetails, reasonTextKey, sessionEndedStore, setReason } from "./sessionEnded";

function handedOverError(state: unknown): string {
  if (state !== null && typeof state === "object" && "error" in state) return readableErrorText(state.error);
  return "";
}

// The sign-in screen ("/login", "/login?add=1" to add another account).
export function LoginScreen() {
  const t = useTranslate();
  const route = useStore(routeStore, (state) => state.route);
  const addMode = route.query.get("add") === "1";
  const accountsFull = useStore(accountsStore.store, (state) => !canAddAccount(state));
  const reason = useStore(sessionEndedStore, (state) => state.reason);
  const [signingIn, setSigningIn] = useState(false);
  const busy = useRef(false);
  // A new key remounts the panel, which starts a new code.
  const [panelKey, setPanelKey] = useState(0);
  const [error, setError] = useState(() => handedOverError(route.state));
  const [serverDialog, setServerDialog] = useState(false);
  // The code on screen belongs to the old server: a saved configuration starts a new one.
  const onServerSaved = () => {
    setPanelKey((key) => key + 1);
    showToast(translate("server_config_saved"));
  };

  const onConfirmed = async (login: LoginCreds) => {
    if (busy.current) return;
    busy.current = true;
    setSigningIn(true);
    setError("");
    setReason(null);
    selfStore.setLogining(true);
    const result = await addAccount(login);
    selfStore.setLogining(false);
    busy.current = false;
    setSigningIn(false);
    if (result.ok) navigate("/chat", { replace: true });
    else {
      appLog(`sign-in failed: ${result.error}`);
      setError(readableErrorText(result.error));
      setPanelKey((key) => key + 1);
    }
  };

  const reasonKey = reason ? reasonTextKey(reason.kind) : null;

  return (
    <div class="screen">
      <TitleBar />
      <main class="login">
        <div class="login-tools">
          {addMode && (
            <button class="icon-button" title={t("back")} onClick={() => navigate("/chat")}>
              <BackIcon />
            </button>
          )}
          <button class="icon-button" title={t("server_settings")} onClick={() => setServerDialog(true)}>
            <GearIcon />
          </button>
        </div>
        <div class="login-card">
          <BrandHeading />
          {addMode && <p class="login-hint">{t("add_account_hint")}</p>}
          {addMode && accountsFull ? (
            <>
              <p class="login-hint">{fillPlaceholders(t("account_limit"), MAX_ACCOUNTS)}</p>
              <button onClick={() => navigate("/chat")}>{t("back")}</button>
            </>
          ) : (
            <>
              <div class="tabs">
                <button class="tab active">{t("scan_qr")}</button>
              </div>
              {signingIn ? (
                <div class="signing-in">
                  <Spinner />
                  <p>{t("signing_in")}</p>
                </div>
              ) : (
                <QrLoginPanel key={panelKey} onConfirmed={(login) => void onConfirmed(login)} />
              )}
            </>
          )}
        </div>
        {reason && reasonKey && (
          <p class="login-reason">{fillPlaceholders(t(reasonKey), reasonDetails(reason))}</p>
        )}
        {error !== "" && <p class="login-error">{error}</p>}
      </main>
      {serverDialog && <ServerConfigDialog close={() => setServerDialog(false)} onSaved={onServerSaved} />}
    </div>
  );
}

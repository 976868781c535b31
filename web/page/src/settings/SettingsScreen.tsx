import { useState } from "preact/hooks";
import { languageChoices, localeStore, setLocale, useTranslate } from "../i18n/locale";
import { selfStore } from "../main/selfStore";
import { AccountList } from "../main/AccountList";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { confirmDialog } from "../ui/confirmStore";
import { showToast } from "../ui/toastStore";
import { updateStore } from "../update/updater";
import { errorText } from "../errorText";
import { openE2eeDialog } from "../e2ee/E2eeDialogs";
import type { TextKey } from "../i18n/text";
import { ProfileEditor } from "./ProfileEditor";
import { ServerConfigDialog } from "./ServerConfigDialog";

export const STATUS_WORDS: Record<string, TextKey> = {
  connected: "status_online",
  failed: "status_failed",
};

// The "mine" tab: own profile, accounts, language, server, encryption, about and sign-out.
export function SettingsScreen({ signOut }: { signOut: () => Promise<void> }) {
  const t = useTranslate();
  const { selfInfo, connectState } = useStore(selfStore.store, (state) => state);
  const setting = useStore(localeStore, (state) => state.setting);
  const currentVersion = useStore(updateStore.store, (state) => state.currentVersion);
  const [editing, setEditing] = useState(false);
  const [serverDialog, setServerDialog] = useState(false);
  const userID = typeof selfInfo.userID === "string" ? selfInfo.userID : "";
  const nickname = typeof selfInfo.nickname === "string" ? selfInfo.nickname : "";
  const faceURL = typeof selfInfo.faceURL === "string" ? selfInfo.faceURL : "";
  const name = nickname || "Zelquin User";

  const copyId = () => {
    navigator.clipboard?.writeText(userID).catch((failure: unknown) => showToast(errorText(failure)));
  };
  const logout = async () => {
    if (await confirmDialog(t("logout_confirm"))) await signOut();
  };

  return (
    <section class="settings">
      <h2 class="settings-title">{t("mine_title")}</h2>
      <div class="settings-card profile-card">
        <Avatar name={name} faceURL={faceURL} className="avatar avatar-lg" />
        <div class="profile-text">
          <strong class="profile-name">{name}</strong>
          {userID !== "" && (
            <button class="copy-id" title={t("copy_id")} onClick={copyId}>
              ID: {userID} ⧉
            </button>
          )}
          <span class={`status status-${connectState}`}>
            {t(STATUS_WORDS[connectState] ?? "status_connecting")}
          </span>
        </div>
      </div>

      <h3>{t("profile")}</h3>
      <div class="settings-card">
        {editing ? (
          <ProfileEditor nickname={nickname} faceURL={faceURL} close={() => setEditing(false)} />
        ) : (
          <button class="settings-row" onClick={() => setEditing(true)}>
            {t("edit_profile")}
          </button>
        )}
      </div>

      <h3>{t("accounts")}</h3>
      <div class="settings-card">
        <AccountList />
      </div>

      <h3>{t("language")}</h3>
      <div class="settings-card">
        {languageChoices.map((choice) => (
          <button key={choice.code} class="settings-row" onClick={() => setLocale(choice.code)}>
            <span>{choice.code === "system" ? t("follow_system") : choice.label}</span>
            {setting === choice.code && <span class="check">✓</span>}
          </button>
        ))}
      </div>

      <h3>{t("settings")}</h3>
      <div class="settings-card">
        <button class="settings-row" onClick={() => setServerDialog(true)}>
          {t("server_config")}
        </button>
      </div>

      <h3>{t("e2ee_settings")}</h3>
      <p class="hint settings-hint">{t("e2ee_settings_hint")}</p>
      <div class="settings-card">
        <button class="settings-row" onClick={() => openE2eeDialog("devices")}>
          {t("e2ee_devices_title")}
        </button>
        <button class="settings-row" onClick={() => openE2eeDialog("backup")}>
          {t("chat_backup_title")}
        </button>
      </div>

      <h3>{t("about")}</h3>
      <div class="settings-card">
        <div class="settings-row static">
          <span>Zelquin Desktop</span>
          <span class="hint">
            {t("version")} {currentVersion || "—"}
          </span>
        </div>
        <button class="settings-row" onClick={() => void updateStore.check(true)}>
          {t("check_updates")}
        </button>
      </div>

      <div class="settings-card">
        <button class="settings-row danger" onClick={() => void logout()}>
          {t("logout")}
        </button>
      </div>
      {serverDialog && <ServerConfigDialog close={() => setServerDialog(false)} />}
    </section>
  );
}

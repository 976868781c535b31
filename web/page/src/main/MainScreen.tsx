import type { ComponentType } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
import { navigate } from "../app/router";
import { markStep, useStartupMark } from "../app/startupMarks";
import { useTranslate } from "../i18n/locale";
import { session } from "../login/session";
import { SettingsScreen } from "../settings/SettingsScreen";
import { useStore } from "../store/store";
import { Spinner } from "../ui/Spinner";
import { TitleBar } from "../ui/TitleBar";
import { AccountRail } from "./AccountRail";
import { accountSwitcher } from "./accountSwitcher";
import { NavRail, type MainTab } from "./NavRail";

export type { MainTab };

/** What the chats tab gets from the frame. */
export interface ChatsTabProps {
  /** Signs the active account out: the next account's chats, else the sign-in screen. */
  signOut: () => Promise<void>;
  /** Switches the main frame to another tab. */
  showTab: (tab: MainTab) => void;
}

/** What the contacts tab gets from the frame. */
export interface ContactsTabProps {
  showTab: (tab: MainTab) => void;
}

// Until the conversation list and thread fill it, the chats tab shows its empty state.
function EmptyChatsTab() {
  const t = useTranslate();
  return (
    <div class="tab-empty">
      <p>{t("no_conversations")}</p>
    </div>
  );
}

function EmptyContactsTab() {
  const t = useTranslate();
  return (
    <div class="tab-empty">
      <p>{t("no_friends")}</p>
    </div>
  );
}

function SwitchingOverlay() {
  const t = useTranslate();
  const switching = useStore(accountSwitcher.store, (state) => state.switching);
  if (!switching) return null;
  return (
    <div class="switching-overlay" role="status">
      <Spinner />
      <p>{t("switching_account")}</p>
    </div>
  );
}

interface MainScreenProps {
  ChatsTab?: ComponentType<ChatsTabProps>;
  ContactsTab?: ComponentType<ContactsTabProps>;
  /** Received friend requests not yet handled. */
  pendingRequests?: number;
}

// The "/chat" screen's frame: title bar, account rail, navigation rail and the current tab.
export function MainScreen({
  ChatsTab = EmptyChatsTab,
  ContactsTab = EmptyContactsTab,
  pendingRequests = 0,
}: MainScreenProps) {
  const [tab, setTab] = useState<MainTab>("chats");
  useStartupMark("chat-shown");
  // The frame's DOM is there; what follows until it shows is layout and paint.
  useLayoutEffect(() => markStep("chat-committed"), []);

  const signOut = async () => {
    const result = await accountSwitcher.signOut(() => session.signOut());
    if (result.ok && result.value) setTab("chats");
    else navigate("/login", { replace: true });
  };

  return (
    <div class="screen">
      <TitleBar />
      <div class="main-frame">
        <AccountRail />
        <NavRail current={tab} navigate={setTab} pendingRequests={pendingRequests} />
        <main class="main-tab">
          {tab === "chats" && <ChatsTab signOut={signOut} showTab={setTab} />}
          {tab === "contacts" && <ContactsTab showTab={setTab} />}
          {tab === "mine" && <SettingsScreen signOut={signOut} />}
        </main>
      </div>
      <SwitchingOverlay />
    </div>
  );
}

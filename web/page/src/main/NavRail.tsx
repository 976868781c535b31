import { useTranslate } from "../i18n/locale";
import { ChatsIcon, ContactsIcon, GearIcon } from "../ui/icons";

export type MainTab = "chats" | "contacts" | "mine";

interface NavRailProps {
  current: MainTab;
  navigate: (tab: MainTab) => void;
  /** Received friend requests not yet handled; a badge above 0. */
  pendingRequests: number;
}

export function NavRail({ current, navigate, pendingRequests }: NavRailProps) {
  const t = useTranslate();
  const item = (tab: MainTab) => (current === tab ? "nav-item active" : "nav-item");
  return (
    <nav class="nav-rail">
      <button class={item("chats")} aria-current={current === "chats"} onClick={() => navigate("chats")}>
        <ChatsIcon />
        <span>{t("nav_chats")}</span>
      </button>
      <button
        class={item("contacts")}
        aria-current={current === "contacts"}
        onClick={() => navigate("contacts")}
      >
        <ContactsIcon />
        <span>{t("nav_contacts")}</span>
        {pendingRequests > 0 && <span class="badge">{pendingRequests}</span>}
      </button>
      <button
        class={`${item("mine")} nav-settings`}
        title={t("settings")}
        aria-label={t("settings")}
        aria-current={current === "mine"}
        onClick={() => navigate("mine")}
      >
        <GearIcon />
      </button>
    </nav>
  );
}

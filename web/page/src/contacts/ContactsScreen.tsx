import type { ComponentType } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import type { TextKey } from "../i18n/text";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { AddContactDialog } from "./AddContactDialog";
import { ContactDetailPane } from "./ContactDetailPane";
import { pendingRequestCount, type ContactsStore } from "./contactsStore";
import { CreateGroupDialog } from "./CreateGroupDialog";
import { BlockedUsersPane, FriendRequestsPane } from "./FriendRequestsPane";
import { GroupInfoPane } from "./GroupInfoPane";
import type { ContactsNav } from "./nav";
import { filterFriends, friendKey, groupKey, isChannelGroup, type Group } from "./records";
import { firstOfSections, sectionsByLetter, type Section } from "./sections";
import { showGroupRequest } from "./showGroup";
import "./contacts.css";

type Tab = "friends" | "groups" | "channels";

// A long list shows its first rows at once and the rest a frame later, so the screen appears quickly.
const FIRST_ROWS = 120;
type Selection =
  | { kind: "requests" }
  | { kind: "blocked" }
  | { kind: "friend"; userID: string }
  | { kind: "group"; groupID: string }
  | null;

/** The channel creation dialog; `created` gets the new channel's IM group, when the reply named one. */
export type CreateChannelComponent = ComponentType<{ close(): void; created(groupID: string): void }>;

interface ContactsScreenProps {
  contacts: ContactsStore;
  nav: ContactsNav;
  selfID: string;
  CreateChannel?: CreateChannelComponent;
}

const PLUS: Record<Tab, TextKey> = {
  friends: "add_contact",
  groups: "create_group",
  channels: "create_channel",
};

function Sections<T>(props: { sections: Section<T>[]; render(item: T): preact.ComponentChild }) {
  const [all, setAll] = useState(false);
  useEffect(() => {
    if (all) return;
    const frame = requestAnimationFrame(() => setAll(true));
    return () => cancelAnimationFrame(frame);
  }, [all]);
  return (
    <>
      {(all ? props.sections : firstOfSections(props.sections, FIRST_ROWS)).map((section) => (
        <div class="letter-section" key={section.letter}>
          <div class="letter-head">{section.letter}</div>
          {section.items.map(props.render)}
        </div>
      ))}
    </>
  );
}

export function ContactsScreen({ contacts, nav, selfID, CreateChannel }: ContactsScreenProps) {
  const t = useTranslate();
  const state = useStore(contacts.store, (held) => held);
  const request = useStore(showGroupRequest, (held) => held.groupID);
  const [tab, setTab] = useState<Tab>("friends");
  const [selected, setSelected] = useState<Selection>(null);
  const [filter, setFilter] = useState("");
  const [dialog, setDialog] = useState<Tab | null>(null);

  const pending = pendingRequestCount(state);
  const friendSections = useMemo(
    () => sectionsByLetter(filterFriends(state.friends, filter), friendKey),
    [state.friends, filter],
  );
  const [groupSections, channelSections] = useMemo(() => {
    const plain = state.groups.filter((group) => !isChannelGroup(group));
    const channels = state.groups.filter(isChannelGroup);
    return [sectionsByLetter(plain, groupKey), sectionsByLetter(channels, groupKey)];
  }, [state.groups]);

  const showGroup = (groupID: string) => {
    const group = contacts.store.get().groups.find((item) => item.groupID === groupID);
    if (!group) return false;
    setTab(isChannelGroup(group) ? "channels" : "groups");
    setSelected({ kind: "group", groupID });
    return true;
  };
  useEffect(() => {
    if (request === "") return;
    showGroup(request);
    showGroupRequest.set({ groupID: "" });
  }, [request]);

  const friend =
    selected?.kind === "friend" ? state.friends.find((item) => item.userID === selected.userID) : undefined;
  const group =
    selected?.kind === "group" ? state.groups.find((item) => item.groupID === selected.groupID) : undefined;
  const closePane = () => setSelected(null);

  const groupRow = (item: Group, channel: boolean) => (
    <button
      key={item.groupID}
      class={`contact-row${group?.groupID === item.groupID ? " active" : ""}`}
      onClick={() => setSelected({ kind: "group", groupID: item.groupID })}
    >
      <Avatar name={groupKey(item)} faceURL={item.faceURL} group />
      <div class="contact-row-text">
        <div class="contact-name">
          {groupKey(item)}
          {channel && <span class="channel-tag">{t("channel_tag")}</span>}
        </div>
        <div class="contact-sub">
          {item.memberCount} {t("members")}
        </div>
      </div>
    </button>
  );

  return (
    <div class="contacts-screen">
      <aside class="chat-sidebar">
        <div class="chat-toolbar">
          <span class="chat-toolbar-title">{t("contacts_title")}</span>
          <button class="icon-button" title={t(PLUS[tab])} onClick={() => setDialog(tab)}>
            +
          </button>
        </div>
        <div class="tabs contacts-tabs">
          {(["friends", "groups", "channels"] as const).map((name) => (
            <button key={name} class={`tab${tab === name ? " active" : ""}`} onClick={() => setTab(name)}>
              {t(name)}
            </button>
          ))}
        </div>
        <div class="contacts-list">
          {tab === "friends" && (
            <>
              <button
                class={`contact-row special${selected?.kind === "requests" ? " active" : ""}`}
                onClick={() => setSelected({ kind: "requests" })}
              >
                <span class="contact-name">{t("new_friends")}</span>
                {pending > 0 && <span class="conv-unread row-badge">{pending}</span>}
              </button>
              <button
                class={`contact-row special${selected?.kind === "blocked" ? " active" : ""}`}
                onClick={() => setSelected({ kind: "blocked" })}
              >
                <span class="contact-name">{t("blocked_users")}</span>
              </button>
              <input
                class="text-input contacts-filter"
                placeholder={t("search_friends")}
                value={filter}
                onInput={(event) => setFilter(event.currentTarget.value)}
              />
              {friendSections.length === 0 ? (
                <p class="pane-empty">{t("no_friends")}</p>
              ) : (
                <Sections
                  sections={friendSections}
                  render={(item) => (
                    <button
                      key={item.userID}
                      class={`contact-row${friend?.userID === item.userID ? " active" : ""}`}
                      onClick={() => setSelected({ kind: "friend", userID: item.userID })}
                    >
                      <Avatar name={friendKey(item)} faceURL={item.faceURL} />
                      <span class="contact-name">{friendKey(item)}</span>
                    </button>
                  )}
                />
              )}
            </>
          )}
          {tab === "groups" &&
            (groupSections.length === 0 ? (
              <p class="pane-empty">{t("no_groups")}</p>
            ) : (
              <Sections sections={groupSections} render={(item) => groupRow(item, false)} />
            ))}
          {tab === "channels" &&
            (channelSections.length === 0 ? (
              <p class="pane-empty">{t("no_channels")}</p>
            ) : (
              <Sections sections={channelSections} render={(item) => groupRow(item, true)} />
            ))}
        </div>
      </aside>
      <section class="contacts-detail">
        {selected?.kind === "requests" && <FriendRequestsPane contacts={contacts} close={closePane} />}
        {selected?.kind === "blocked" && <BlockedUsersPane contacts={contacts} close={closePane} />}
        {friend && <ContactDetailPane friend={friend} contacts={contacts} nav={nav} close={closePane} />}
        {group && (
          <GroupInfoPane group={group} contacts={contacts} nav={nav} selfID={selfID} close={closePane} />
        )}
        {selected?.kind !== "requests" && selected?.kind !== "blocked" && !friend && !group && (
          <p class="thread-empty">{t("select_contact")}</p>
        )}
      </section>
      {dialog === "friends" && (
        <AddContactDialog contacts={contacts} selfID={selfID} close={() => setDialog(null)} />
      )}
      {dialog === "groups" && (
        <CreateGroupDialog
          contacts={contacts}
          created={(created) => {
            setTab("groups");
            setSelected({ kind: "group", groupID: created.groupID });
          }}
          close={() => setDialog(null)}
        />
      )}
      {dialog === "channels" && CreateChannel && (
        <CreateChannel close={() => setDialog(null)} created={(groupID) => void showGroup(groupID)} />
      )}
    </div>
  );
}

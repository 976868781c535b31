// The main frame's chats and contacts tabs, wired to the page's stores: the new-chat menu's dialogs,
// the user card, the group and channel headers, and opening conversations from the contacts side.
import { useMemo, useState } from "preact/hooks";
import { ChatsTab } from "../chat/ChatsTab";
import { SafetyNumberDialog } from "../chat/E2eeDialogs";
import { chat, conversationStore } from "../chat/page";
import { asText, selfIDOf, type Conversation } from "../chat/records";
import { ChannelSettingsDialog } from "../channels/ChannelSettingsDialog";
import { CreateChannelDialog } from "../channels/CreateChannelDialog";
import { channelApi } from "../channels/page";
import { AddContactDialog } from "../contacts/AddContactDialog";
import { ContactsScreen, type CreateChannelComponent } from "../contacts/ContactsScreen";
import { CreateGroupDialog } from "../contacts/CreateGroupDialog";
import { JoinGroupDialog } from "../contacts/JoinGroupDialog";
import type { ContactsNav } from "../contacts/nav";
import { contacts } from "../contacts/page";
import { isChannelGroup } from "../contacts/records";
import { requestShowGroup } from "../contacts/showGroup";
import { UserProfileDialog } from "../contacts/UserProfileDialog";
import type { TextKey } from "../i18n/text";
import { isE2eeEnabled } from "../login/session";
import type { ChatsTabProps, ContactsTabProps, MainTab } from "../main/MainScreen";
import { selfStore } from "../main/selfStore";
import { useStore } from "../store/store";

// Opening a conversation from elsewhere: it becomes the chat screen's current one.
function navFor(showTab: (tab: MainTab) => void): ContactsNav {
  const show = async (opened: Promise<Conversation>) => {
    const conversation = await opened;
    conversationStore.setCurrentConversation(conversation);
    void chat.markConversationRead(conversation).catch(() => undefined);
    showTab("chats");
  };
  return {
    openUserChat: (userID) => show(chat.openConversationWithUser(userID)),
    openGroupChat: (groupID) => show(chat.openGroupConversation(groupID)),
  };
}

// A deleted or left channel: its conversation and messages go from this device, nothing stays open.
async function channelGone(conversation: Conversation): Promise<void> {
  await chat.deleteConversation(conversation).catch(() => undefined);
  conversationStore.setCurrentConversation(null);
  await contacts.reloadGroups().catch(() => undefined);
}

type ChatsDialog =
  | "add_contact"
  | "join_group"
  | "create_group"
  | "create_channel"
  | { channel: Conversation }
  | { profile: Conversation }
  | { safety: Conversation; name: string }
  | null;

// The new-chat menu's entries and the dialog each opens ("Add friend" is the add-contact dialog).
const NEW_CHAT_ENTRIES: ReadonlyArray<[TextKey, ChatsDialog & string]> = [
  ["add_friend", "add_contact"],
  ["join_group", "join_group"],
  ["create_group", "create_group"],
  ["create_channel", "create_channel"],
];

export function ChatsScreen({ signOut, showTab }: ChatsTabProps) {
  const groups = useStore(contacts.store, (state) => state.groups);
  const selfID = useStore(selfStore.store, () => selfIDOf(selfStore));
  const channelGroupIDs = useMemo(
    () => new Set(groups.filter(isChannelGroup).map((group) => group.groupID)),
    [groups],
  );
  const joinedGroupIDs = useMemo(() => new Set(groups.map((group) => group.groupID)), [groups]);
  const [dialog, setDialog] = useState<ChatsDialog>(null);
  const nav = useMemo(() => navFor(showTab), [showTab]);
  const close = () => setDialog(null);
  const entries = useMemo(
    () =>
      NEW_CHAT_ENTRIES.map(([label, opens]) => ({
        label,
        open: () => setDialog(opens),
      })),
    [],
  );

  return (
    <>
      <ChatsTab
        signOut={signOut}
        channelGroupIDs={channelGroupIDs}
        joinedGroupIDs={joinedGroupIDs}
        newChatEntries={entries}
        openUserProfile={() => {
          const current = conversationStore.store.get().currentConversation;
          if (current) setDialog({ profile: current });
        }}
        openGroup={(conversation, isChannel) => {
          if (isChannel) {
            setDialog({ channel: conversation });
            return;
          }
          requestShowGroup(asText(conversation.groupID));
          showTab("contacts");
        }}
      />
      {dialog === "add_contact" && <AddContactDialog contacts={contacts} selfID={selfID} close={close} />}
      {dialog === "join_group" && <JoinGroupDialog contacts={contacts} nav={nav} close={close} />}
      {dialog === "create_group" && (
        <CreateGroupDialog
          contacts={contacts}
          created={(group) => void nav.openGroupChat(group.groupID).catch(() => undefined)}
          close={close}
        />
      )}
      {dialog === "create_channel" && (
        <CreateChannelDialog api={channelApi} contacts={contacts} created={nav.openGroupChat} close={close} />
      )}
      {dialog !== null && typeof dialog === "object" && "channel" in dialog && (
        <ChannelSettingsDialog
          groupID={asText(dialog.channel.groupID)}
          api={channelApi}
          contacts={contacts}
          selfID={selfID}
          close={close}
          gone={() => void channelGone(dialog.channel).finally(close)}
        />
      )}
      {dialog !== null && typeof dialog === "object" && "profile" in dialog && (
        <UserProfileDialog
          conversation={dialog.profile}
          contacts={contacts}
          e2eeOn={isE2eeEnabled()}
          openSafetyNumber={(name) => setDialog({ safety: dialog.profile, name })}
          close={close}
        />
      )}
      {dialog !== null && typeof dialog === "object" && "safety" in dialog && (
        <SafetyNumberDialog
          conversationID={dialog.safety.conversationID}
          peerName={dialog.name}
          close={close}
        />
      )}
    </>
  );
}

export function ContactsTab({ showTab }: ContactsTabProps) {
  const selfID = useStore(selfStore.store, () => selfIDOf(selfStore));
  const nav = useMemo(() => navFor(showTab), [showTab]);
  const CreateChannel = useMemo<CreateChannelComponent>(
    () =>
      function CreateChannel(props) {
        return <CreateChannelDialog api={channelApi} contacts={contacts} {...props} />;
      },
    [],
  );
  return <ContactsScreen contacts={contacts} nav={nav} selfID={selfID} CreateChannel={CreateChannel} />;
}

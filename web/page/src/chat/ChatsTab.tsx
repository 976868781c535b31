import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { callCore } from "../core/callCore";
import { getImClient } from "../core/host";
import { BotsDialog } from "../bots/BotsDialog";
import { InlineKeyboard } from "../bots/InlineKeyboard";
import { contacts } from "../contacts/page";
import { postsInChannel, Role } from "../contacts/records";
import { AccountMenu } from "../main/AccountMenu";
import { translate, useTranslate } from "../i18n/locale";
import { fillPlaceholders, type TextKey } from "../i18n/text";
import { isE2eeEnabled } from "../login/session";
import { safetyNumbers } from "../login/safetyNumber";
import { appLog } from "../log/appLog";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { confirmDialog } from "../ui/confirmStore";
import { showToast } from "../ui/toastStore";
import { composerSlot, focusComposer } from "./composerSlot";
import { ErrorLine } from "../composer/Composer";
import { ForwardDialog } from "../composer/ForwardDialog";
import { composer, sender, setLockRecheck } from "../composer/page";
import { SelectionToolbar } from "../composer/SelectionToolbar";
import { ContextMenu, type MessageAction } from "./ContextMenu";
import { ConversationList } from "./ConversationList";
import { LockDetailsDialog, SafetyNumberDialog } from "./E2eeDialogs";
import { startFocusRules } from "./focusRules";
import { MessageList } from "./MessageList";
import { chat, conversationStore, previewStore, setThreadAtEnd } from "./page";
import { createPreviews } from "./preview";
import { asRecord, asText, isBotUser, selfIDOf, type Conversation, type Message } from "./records";
import { selfStore } from "../main/selfStore";
import { globalSearch } from "../search/globalSearch";
import { SearchDialog } from "../search/SearchDialog";
import "./chat.css";
import { messageSummary, type TextContext } from "./summary";

const previews = createPreviews({
  client: () => getImClient(),
  previews: previewStore,
  log: appLog,
  text: () => ({ t: translate, selfID: selfIDOf(selfStore) }),
});

export interface ChatsTabProps {
  /** Signs the active account out (the account menu offers it). */
  signOut?: () => Promise<void>;
  /** Group IDs of the joined channels (fed by the contacts store). */
  channelGroupIDs?: ReadonlySet<string>;
  /** Group IDs of every joined group, channels among them (fed by the contacts store). */
  joinedGroupIDs?: ReadonlySet<string>;
  /** New-chat entries (add friend, join group, …), each opening its dialog. */
  newChatEntries?: ReadonlyArray<{ label: TextKey; open(): void }>;
  openUserProfile?: (userID: string) => void;
  openGroup?: (conversation: Conversation, isChannel: boolean) => void;
}

const NO_GROUPS: ReadonlySet<string> = new Set();

/** End-to-end encryption applies to one-to-one chats with people (not bots) while the switch is on. */
export const e2eeApplies = (conversation: Conversation | null) =>
  !!conversation && asText(conversation.userID) !== "" && !isBotUser(conversation.userID) && isE2eeEnabled();

function OwnCard({ signOut }: Pick<ChatsTabProps, "signOut">) {
  const t = useTranslate();
  const self = useStore(selfStore.store, (state) => state.selfInfo);
  const connect = useStore(selfStore.store, (state) => state.connectState);
  const [menuOpen, setMenuOpen] = useState(false);
  const nickname = asText(self.nickname);
  const userID = asText(self.userID);
  const status: TextKey =
    connect === "connected" ? "status_online" : connect === "failed" ? "status_failed" : "status_connecting";
  return (
    <div class="own-card">
      <Avatar name={nickname || userID} faceURL={asText(self.faceURL)} />
      <div class="own-card-text">
        <div class="own-name">{nickname || "Zelquin User"}</div>
        {userID !== "" && (
          <button
            class="own-id"
            title="Click to copy your user ID"
            onClick={() => void navigator.clipboard?.writeText(userID).catch(() => undefined)}
          >
            ID: {userID} ⧉
          </button>
        )}
        <div class={`own-status own-status--${connect}`}>{t(status)}</div>
      </div>
      {signOut && (
        <button class="icon-button own-accounts" title={t("accounts")} onClick={() => setMenuOpen(!menuOpen)}>
          ⇄
        </button>
      )}
      {menuOpen && signOut && <AccountMenu close={() => setMenuOpen(false)} signOut={signOut} />}
    </div>
  );
}

type OpenDialog =
  { kind: "safety" } | { kind: "lock"; message: Message } | { kind: "search" } | { kind: "bots" } | null;

export function ChatsTab(props: ChatsTabProps) {
  const t = useTranslate();
  const channels = props.channelGroupIDs ?? NO_GROUPS;
  const list = useStore(conversationStore.store, (state) => state.conversationList);
  const current = useStore(conversationStore.store, (state) => state.currentConversation);
  const messagesByID = useStore(conversationStore.store, (state) => state.messages);
  const typing = useStore(conversationStore.store, (state) => state.typing);
  useStore(previewStore.store, (state) => state.byKey);
  const selfID = useStore(selfStore.store, (state) => asText(state.selfInfo.userID));
  const context = useMemo<TextContext>(() => ({ t, selfID }), [t, selfID]);

  const [plusOpen, setPlusOpen] = useState(false);
  const [conversationMenu, setConversationMenu] = useState<{
    conversation: Conversation;
    x: number;
    y: number;
  } | null>(null);
  const [messageMenu, setMessageMenu] = useState<{
    message: Message;
    self: boolean;
    x: number;
    y: number;
  } | null>(null);
  const [dialog, setDialog] = useState<OpenDialog>(null);
  const [encrypted, setEncrypted] = useState(true);
  const [safetyChanged, setSafetyChanged] = useState(false);
  const [role, setRole] = useState<number | null>(null);
  const selection = useStore(composer.store, (state) => state.selection);
  const forwarding = useStore(composer.store, (state) => state.forwardTarget !== null);
  const [dropHint, setDropHint] = useState(false);
  const openedRef = useRef("");

  const currentID = current?.conversationID ?? "";
  const isChannel = (conversation: Conversation | null) =>
    !!conversation && asText(conversation.groupID) !== "" && channels.has(asText(conversation.groupID));
  const currentIsChannel = isChannel(current);
  const peerName = current ? asText(current.showName) || asText(current.userID) : "";
  // The open channel's own role, once read: the forward picker does not read it again.
  const openChannelRole = useMemo<ReadonlyMap<string, number>>(
    () => (currentIsChannel && role !== null ? new Map([[asText(current?.groupID), role]]) : new Map()),
    [currentIsChannel, role, current?.groupID],
  );

  useEffect(() => (currentID === "" ? undefined : startFocusRules()), [currentID === ""]);

  // The open conversation changed: encryption state, safety check, channel role, composer reset.
  useEffect(() => {
    openedRef.current = currentID;
    setEncrypted(true);
    setSafetyChanged(false);
    setRole(null);
    composer.setError("");
    if (!current) return;
    const stillOpen = () => openedRef.current === currentID;
    if (e2eeApplies(current)) {
      recheckLock(current);
      safetyNumbers
        .checkSafetyChange(current, peerName, selfID)
        .then((result) => {
          if (!stillOpen()) return;
          if (result.changed) setSafetyChanged(true);
          const entry = asRecord(result.entry);
          if (entry) conversationStore.appendMessages(currentID, [entry as Message]);
        })
        .catch(() => undefined);
    }
    if (isE2eeEnabled()) callCore("e2eeConversationOpened", currentID).catch(() => undefined);
    if (currentIsChannel) {
      contacts
        .ownRole(asText(current.groupID))
        .catch(() => Role.member)
        .then((level) => stillOpen() && setRole(level));
    }
    composerSlot.reset();
    requestAnimationFrame(() => focusComposer());
  }, [currentID]);

  // After a send the core may have started encrypting the conversation: the lock indicator follows.
  function recheckLock(conversation: Conversation): void {
    const id = conversation.conversationID;
    callCore("e2eeConversationEncrypted", id)
      .then((answer) => openedRef.current === id && setEncrypted(answer === "1"))
      .catch(() => undefined);
  }
  useEffect(() => {
    setLockRecheck((conversation) => {
      if (e2eeApplies(conversation)) recheckLock(conversation);
    });
  }, []);

  // Each opening draws the thread afresh, the open conversation's own too (its row again, a search hit):
  // its newest page at its end, as any conversation opens.
  const [openings, setOpenings] = useState(0);
  const openConversation = useCallback((conversation: Conversation) => {
    setOpenings((count) => count + 1);
    chat.openConversation(conversation).catch((failure) => composer.showFailure(failure));
  }, []);
  const openConversationMenu = useCallback(
    (conversation: Conversation, x: number, y: number) => setConversationMenu({ conversation, x, y }),
    [],
  );
  const openMessageMenu = useCallback(
    (message: Message, self: boolean, x: number, y: number) => setMessageMenu({ message, self, x, y }),
    [],
  );
  const closeMessageMenu = useCallback(() => setMessageMenu(null), []);
  const toggleSelection = useCallback(
    (message: Message) => composer.toggleSelection(message.clientMsgID),
    [],
  );
  const onStick = useCallback((stick: boolean) => {
    setThreadAtEnd(stick);
    const id = conversationStore.store.get().currentConversation?.conversationID;
    if (stick && id) conversationStore.trimMessages(id);
  }, []);

  const messages = messagesByID[currentID] ?? EMPTY;
  // The peer's sealed messages can make the open conversation encrypted: while it shows the open lock,
  // each message that lands from the peer asks again.
  const newestIncoming = newestFromOthers(messages, selfID);
  useEffect(() => {
    if (current && !encrypted && newestIncoming !== "" && e2eeApplies(current)) recheckLock(current);
  }, [newestIncoming]);
  const onTop = useCallback(async () => {
    const open = conversationStore.store.get().currentConversation;
    const oldest = open && conversationStore.messagesOf(open.conversationID)[0];
    if (open && oldest) await chat.loadOlder(open, oldest.clientMsgID);
  }, []);

  function runMessageAction(action: MessageAction, message: Message): void {
    if (!current) return;
    const fail = (failure: unknown) => composer.showFailure(failure);
    switch (action) {
      case "copy":
        void navigator.clipboard?.writeText(messageSummary(message, context)).catch(() => undefined);
        return;
      case "recall":
        sender.recallMessage(current, message).catch(fail);
        return;
      case "delete":
        void composer.deleteMessage(message);
        return;
      case "select":
        composer.startSelection(message.clientMsgID);
        return;
      case "lockDetails":
        setDialog({ kind: "lock", message });
        return;
      case "reply":
        composerSlot.reply(message);
        return;
      case "forward":
        composerSlot.forward([message]);
        return;
      case "resend":
        composerSlot.resend(message);
        return;
    }
  }

  function runConversationAction(conversation: Conversation, action: "pin" | "delete"): void {
    setConversationMenu(null);
    if (action === "pin") {
      chat.pinConversation(conversation, conversation.isPinned !== true).catch(composer.showFailure);
    } else {
      void confirmDialog(translate("delete_chat_confirm")).then((yes) => {
        if (yes) chat.deleteConversation(conversation).catch(composer.showFailure);
      });
    }
  }

  // Outside clicks close the conversation and plus menus.
  useEffect(() => {
    if (!conversationMenu && !plusOpen) return;
    const close = (event: Event) => {
      if ((event.target as Element | null)?.closest?.(".conv-menu, .plus-menu, .plus-button")) return;
      setConversationMenu(null);
      setPlusOpen(false);
    };
    document.addEventListener("mousedown", close, true);
    document.addEventListener("contextmenu", close, true);
    return () => {
      document.removeEventListener("mousedown", close, true);
      document.removeEventListener("contextmenu", close, true);
    };
  }, [conversationMenu, plusOpen]);

  const isGroup = current ? asText(current.groupID) !== "" : false;
  const entries = props.newChatEntries ?? [];
  return (
    <div class="chats-tab">
      <aside class="chat-sidebar">
        <OwnCard signOut={props.signOut} />
        <div class="chat-toolbar">
          <span class="chat-toolbar-title">{t("chats_title")}</span>
          <button
            class="icon-button search-button"
            title={t("search")}
            onClick={() => setDialog({ kind: "search" })}
          >
            🔍
          </button>
          <button
            class="icon-button bots-button"
            title={t("bots")}
            onClick={() => setDialog({ kind: "bots" })}
          >
            🤖
          </button>
          {entries.length > 0 && (
            <button
              class="icon-button plus-button"
              title={t("new_chat")}
              onClick={() => setPlusOpen(!plusOpen)}
            >
              +
            </button>
          )}
          {plusOpen && (
            <div class="plus-menu" role="menu">
              {entries.map((entry) => (
                <button
                  key={entry.label}
                  role="menuitem"
                  onClick={() => {
                    setPlusOpen(false);
                    entry.open();
                  }}
                >
                  {t(entry.label)}
                </button>
              ))}
            </div>
          )}
        </div>
        <ConversationList
          list={list}
          activeID={currentID}
          isChannel={isChannel}
          previewOf={previews.previewOf}
          open={openConversation}
          openMenu={openConversationMenu}
          empty={<p class="conv-empty">{t("no_conversations")}</p>}
        />
        {conversationMenu && (
          <div
            class="context-menu conv-menu"
            role="menu"
            style={{ left: `${conversationMenu.x}px`, top: `${conversationMenu.y}px` }}
          >
            <button
              role="menuitem"
              onClick={() => runConversationAction(conversationMenu.conversation, "pin")}
            >
              {t(conversationMenu.conversation.isPinned === true ? "unpin_top" : "pin_top")}
            </button>
            <button
              role="menuitem"
              class="danger"
              onClick={() => runConversationAction(conversationMenu.conversation, "delete")}
            >
              {t("delete_chat")}
            </button>
          </div>
        )}
      </aside>
      <section
        class="thread"
        onDragOver={(event) => {
          if (!current) return;
          event.preventDefault();
          setDropHint(true);
        }}
        onDragLeave={(event) => {
          if (!(event.currentTarget as Element).contains(event.relatedTarget as Node | null))
            setDropHint(false);
        }}
        onDrop={(event) => {
          if (!current) return;
          event.preventDefault();
          setDropHint(false);
          const files = Array.from(event.dataTransfer?.files ?? []);
          if (files.length > 0) composerSlot.dropFiles(files);
        }}
      >
        {!current ? (
          <p class="thread-empty">{t("select_conversation")}</p>
        ) : (
          <>
            <header class="thread-header">
              {isGroup ? (
                <>
                  <button
                    class="thread-name"
                    title={currentIsChannel ? t("channel_settings") : "Group info"}
                    onClick={() => props.openGroup?.(current, currentIsChannel)}
                  >
                    {asText(current.showName) || asText(current.groupID)}
                  </button>
                  {currentIsChannel && <span class="channel-tag">{t("channel_tag")}</span>}
                  <button
                    class="icon-button thread-more"
                    title={currentIsChannel ? t("channel_settings") : t("members")}
                    onClick={() => props.openGroup?.(current, currentIsChannel)}
                  >
                    ⋯
                  </button>
                </>
              ) : (
                <>
                  <button
                    class="thread-name"
                    title="View contact"
                    onClick={() => props.openUserProfile?.(asText(current.userID))}
                  >
                    {peerName}
                  </button>
                  {e2eeApplies(current) && !encrypted && (
                    <button
                      class="icon-button thread-lock"
                      title={t("e2ee_not_encrypted_tip")}
                      onClick={() => showToast(t("e2ee_not_encrypted_tip"), true)}
                    >
                      🔓
                    </button>
                  )}
                </>
              )}
              {typing[currentID] === true && <span class="thread-typing">{t("typing")}</span>}
            </header>
            {/* One list per opening: nothing of one chat's list (a page of older messages still loading,
                its failure line, where it was scrolled to) reaches another's or the next opening's. */}
            <MessageList
              key={`${currentID}/${openings}`}
              conversationID={currentID}
              messages={messages}
              isGroup={isGroup}
              context={context}
              selectionMode={selection !== null}
              selected={selection ?? NO_SELECTION}
              openMenu={openMessageMenu}
              toggleSelection={toggleSelection}
              openSafetyNumber={() => setDialog({ kind: "safety" })}
              onStick={onStick}
              onTop={onTop}
              after={(message) => (
                <InlineKeyboard
                  message={message}
                  botId={asText(current.userID) || asText(message.sendID)}
                  chatId={asText(current.groupID) || selfID}
                />
              )}
            />
            <div class="thread-bottom">
              <ErrorLine />
              {selection !== null ? (
                <SelectionToolbar />
              ) : currentIsChannel && !postsInChannel(role) ? (
                <div class="readonly-bar">{t("channel_readonly")}</div>
              ) : (
                composerSlot.render(
                  current,
                  safetyChanged && (
                    <button
                      class="safety-banner"
                      onClick={() => {
                        setSafetyChanged(false);
                        setDialog({ kind: "safety" });
                      }}
                    >
                      🛡 {fillPlaceholders(t("e2ee_safety_changed"), peerName)} ›
                    </button>
                  ),
                )
              )}
            </div>
            {dropHint && <div class="drop-hint">{t("drop_to_send")}</div>}
          </>
        )}
      </section>
      {messageMenu && (
        <ContextMenu
          message={messageMenu.message}
          self={messageMenu.self}
          point={{ x: messageMenu.x, y: messageMenu.y }}
          run={runMessageAction}
          close={closeMessageMenu}
        />
      )}
      {forwarding && (
        <ForwardDialog
          joinedGroupIDs={props.joinedGroupIDs ?? NO_GROUPS}
          channelGroupIDs={channels}
          knownRoles={openChannelRole}
        />
      )}
      {dialog?.kind === "safety" && current && (
        <SafetyNumberDialog conversationID={currentID} peerName={peerName} close={() => setDialog(null)} />
      )}
      {dialog?.kind === "search" && (
        <SearchDialog
          close={() => setDialog(null)}
          openChat={openConversation}
          open={chat}
          search={(keyword) => globalSearch(keyword, getImClient())}
          context={context}
        />
      )}
      {dialog?.kind === "bots" && (
        <BotsDialog
          close={() => setDialog(null)}
          openChat={openConversation}
          openConversationWithUser={chat.openConversationWithUser}
        />
      )}
      {dialog?.kind === "lock" && (
        <LockDetailsDialog
          conversationID={currentID}
          message={dialog.message}
          close={() => setDialog(null)}
        />
      )}
    </div>
  );
}

const EMPTY: readonly Message[] = [];

/** The client message id of the newest message someone else sent, "" when none. */
function newestFromOthers(messages: readonly Message[], selfID: string): string {
  for (let at = messages.length - 1; at >= 0; at--) {
    const message = messages[at] as Message;
    if (asText(message.sendID) !== selfID) return asText(message.clientMsgID);
  }
  return "";
}
const NO_SELECTION: ReadonlySet<string> = new Set();

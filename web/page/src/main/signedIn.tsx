// The chat screen and everything that joins the session for it (the chat, contacts and composer stores,
// the composer's slot, the bot bar, the media index). The sign-in screen needs none of it, so the page
// loads this apart from its first screen (see app/mainScreen.ts).
import { installBotBar } from "../bots/install";
import { ChatsScreen, ContactsTab } from "../app/screens";
import { attachChatToSession, setMediaIndexer, startReadMarking, startUnreadBadge } from "../chat/page";
import { installComposer } from "../composer/install";
import { composerSessionParts } from "../composer/session";
import { pendingRequestCount } from "../contacts/contactsStore";
import { contacts, contactsSessionParts } from "../contacts/page";
import { mediaEncIndex } from "../media/resolveMediaUrl";
import { useStore } from "../store/store";
import { MainScreen } from "./MainScreen";
import { createPageSessionParts } from "./sessionParts";

/** Joins the chat screen's stores to the session and fills its slots; once per page load. */
export function wireSignedIn(): void {
  attachChatToSession(contactsSessionParts(composerSessionParts(createPageSessionParts())));
  installComposer();
  installBotBar();
  setMediaIndexer((messages, conversationID) => mediaEncIndex.indexMessages(messages, conversationID));
}

export { startReadMarking, startUnreadBadge };

/** The "/chat" route. */
export function ChatRoute() {
  const pendingRequests = useStore(contacts.store, pendingRequestCount);
  return <MainScreen ChatsTab={ChatsScreen} ContactsTab={ContactsTab} pendingRequests={pendingRequests} />;
}

import { conversationStore } from "../chat/page";
import { asText, isBotUser, type Conversation } from "../chat/records";
import { composer, setLeadingBar } from "../composer/page";
import { useStore } from "../store/store";
import { BotBar } from "./BotBar";

function ConversationBotBar({ conversation }: { conversation: Conversation }) {
  const draft = useStore(composer.store, (state) => state.text);
  const hasMessages = useStore(
    conversationStore.store,
    (state) => (state.messages[conversation.conversationID]?.length ?? 0) > 0,
  );
  return (
    <BotBar
      botId={asText(conversation.userID)}
      hasMessages={hasMessages}
      draft={draft}
      send={(text) => void composer.sendCommand(text)}
    />
  );
}

// The bot bar opens the composer area of a conversation with a bot (once, at start).
export function installBotBar(): void {
  setLeadingBar((conversation) =>
    isBotUser(asText(conversation.userID)) ? <ConversationBotBar conversation={conversation} /> : null,
  );
}

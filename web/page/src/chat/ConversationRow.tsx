import { memo } from "preact/compat";
import { Avatar } from "../ui/Avatar";
import { formatClock } from "./formats";
import { asNumber, asText, type Conversation } from "./records";

export interface ConversationRowProps {
  conversation: Conversation;
  active: boolean;
  isChannel: boolean;
  preview: string;
  open(conversation: Conversation): void;
  openMenu(conversation: Conversation, x: number, y: number): void;
}

export const conversationName = (conversation: Conversation) =>
  asText(conversation.showName) || asText(conversation.userID) || asText(conversation.groupID);

function ConversationRowView(props: ConversationRowProps) {
  const { conversation } = props;
  const name = conversationName(conversation);
  const time = asNumber(conversation.latestMsgSendTime);
  const unread = asNumber(conversation.unreadCount);
  const pinned = conversation.isPinned === true;
  return (
    <div
      class={`conv-row${props.active ? " conv-row--active" : ""}${pinned ? " conv-row--pinned" : ""}`}
      data-conversation-id={conversation.conversationID}
      onClick={() => props.open(conversation)}
      onContextMenu={(event) => {
        event.preventDefault();
        props.openMenu(conversation, event.clientX, event.clientY);
      }}
    >
      <Avatar
        name={name}
        faceURL={asText(conversation.faceURL)}
        group={asText(conversation.groupID) !== ""}
        className="avatar conv-avatar"
      />
      <div class="conv-main">
        <div class="conv-top">
          {props.isChannel && (
            <span class="conv-channel" title="Channel">
              #
            </span>
          )}
          <span class="conv-name">{name}</span>
          {time > 0 && <span class="conv-time">{formatClock(time)}</span>}
        </div>
        <div class="conv-bottom">
          <span class="conv-preview">{props.preview}</span>
          {unread > 0 && <span class="conv-unread">{unread}</span>}
        </div>
      </div>
    </div>
  );
}

export const ConversationRow = memo(ConversationRowView);

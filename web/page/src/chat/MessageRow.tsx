import { memo } from "preact/compat";
import { useTranslate } from "../i18n/locale";
import { hasCaption } from "../media/MediaBodies";
import { uploadProgress } from "../media/uploadProgress";
import { useStore } from "../store/store";
import { Avatar } from "../ui/Avatar";
import { formatClock } from "./formats";
import { MessageContent } from "./MessageContent";
import { arrivedClear, asNumber, asText, MessageStatus, type Message } from "./records";
import type { TextContext } from "./summary";

export const MENU_BUTTON_GAP = 4;

export interface MessageRowProps {
  message: Message;
  self: boolean;
  showSender: boolean;
  showAvatar: boolean;
  context: TextContext;
  openMenu(message: Message, self: boolean, x: number, y: number): void;
  selectionMode: boolean;
  selected: boolean;
  toggleSelection(message: Message): void;
}

function statusMark(message: Message): { mark: string; failed: boolean } {
  if (message.status === MessageStatus.sending) return { mark: "⧖", failed: false };
  if (message.status === MessageStatus.failed) return { mark: "!", failed: true };
  return { mark: message.isRead === true ? "✓✓" : "✓", failed: false };
}

/** Media bodies lie without a bubble background; the stamp sits over them unless a caption follows. */
const MEDIA_CONTENT = new Set([102, 104, 115]);

function bubbleClass(message: Message): string {
  if (!MEDIA_CONTENT.has(asNumber(message.contentType))) return "msg-bubble";
  return hasCaption(message)
    ? "msg-bubble msg-bubble--media msg-bubble--captioned"
    : "msg-bubble msg-bubble--media";
}

function UploadPercent({ clientMsgID }: { clientMsgID: string }) {
  const percent = useStore(uploadProgress, (state) => state.byID[clientMsgID]);
  return percent === undefined ? null : <span class="msg-progress">{percent}%</span>;
}

function MessageRowView(props: MessageRowProps) {
  const { message, self, selectionMode } = props;
  const t = useTranslate();
  const name = asText(message.senderNickname) || asText(message.sendID);
  const status = self ? statusMark(message) : null;
  const onContextMenu = (event: MouseEvent) => {
    if (selectionMode) return;
    event.preventDefault();
    props.openMenu(message, self, event.clientX, event.clientY);
  };
  const onMenuButton = (event: MouseEvent) => {
    event.stopPropagation();
    const box = (event.currentTarget as HTMLElement).getBoundingClientRect();
    props.openMenu(message, self, box.left, box.bottom + MENU_BUTTON_GAP);
  };
  const stamp = (
    <span class="msg-stamp">
      {message.status === MessageStatus.sending && <UploadPercent clientMsgID={message.clientMsgID} />}
      {arrivedClear(message) && (
        <span class="msg-clear" title={t("e2ee_not_encrypted_tip")}>
          🔓
        </span>
      )}
      {formatClock(asNumber(message.sendTime))}
      {status && <span class={`msg-status${status.failed ? " msg-status--failed" : ""}`}>{status.mark}</span>}
    </span>
  );
  return (
    <div
      class={`msg-row${self ? " msg-row--self" : ""}${props.selected ? " msg-row--selected" : ""}`}
      data-msg-id={message.clientMsgID}
      onClick={selectionMode ? () => props.toggleSelection(message) : undefined}
      onContextMenu={onContextMenu}
    >
      {selectionMode && <span class="msg-check">{props.selected ? "✓" : ""}</span>}
      {props.showAvatar ? (
        <Avatar name={name} faceURL={asText(message.senderFaceUrl)} className="avatar msg-avatar" />
      ) : (
        <span class="msg-avatar-space" />
      )}
      <div class="msg-column">
        {props.showSender && <div class="msg-sender">{name}</div>}
        <div class="msg-line">
          <div class={bubbleClass(message)}>
            <MessageContent message={message} context={props.context} stamp={stamp} />
          </div>
          {!selectionMode && (
            <button class="msg-menu-button" title="Message actions" onClick={onMenuButton}>
              ⋯
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

// A row redraws only when one of its inputs changes; callbacks are kept stable by the list.
export const MessageRow = memo(MessageRowView);

import type { ComponentChildren } from "preact";
import { entitiesFromJson } from "../markup/entities";
import { parseAlbum } from "../markup/album";
import { AlbumView, FileBody, PictureBody, StickerBody, VideoBody, VoiceBody } from "../media/MediaBodies";
import { AutoLink, RichText } from "../markup/RichText";
import { Avatar } from "../ui/Avatar";
import { asNumber, asRecord, asText, ContentType, contentTypeOf, type Message } from "./records";
import { mentionText, messageSummary, textOf, type TextContext } from "./summary";

/** The web map search the location link opens; only the coordinates and the description go in. */
export const MAP_SEARCH_URL = "https://www.openstreetmap.org/search";

export function locationLink(latitude: unknown, longitude: unknown): string | null {
  if (typeof latitude !== "number" || typeof longitude !== "number") return null;
  if (!Number.isFinite(latitude) || !Number.isFinite(longitude)) return null;
  return `${MAP_SEARCH_URL}?query=${encodeURIComponent(`${latitude},${longitude}`)}`;
}

const CHAT_HISTORY_LINES = 4;

function Fallback({ text }: { text: string }) {
  return <span class="msg-fallback">{text}</span>;
}

const element = (message: Message, name: string) => asRecord(message[name]);

/** A message's body with its stamp (time and status): pictures and videos place the stamp themselves. */
export function MessageContent(props: { message: Message; context: TextContext; stamp?: ComponentChildren }) {
  const { message, stamp } = props;
  switch (contentTypeOf(message)) {
    case ContentType.picture:
      return <PictureBody message={message} stamp={stamp} />;
    case ContentType.video:
      return <VideoBody message={message} stamp={stamp} />;
    default:
      return (
        <>
          <MessageBody message={message} context={props.context} />
          {stamp}
        </>
      );
  }
}

// One body per message kind; every value from the message is drawn as text.
function MessageBody({ message, context }: { message: Message; context: TextContext }) {
  switch (contentTypeOf(message)) {
    case ContentType.text:
      return <RichText text={textOf(message)} entities={entitiesFromJson(message.ex)} />;
    case ContentType.mention:
      return (
        <span class="rich-text rich-text--message">
          <AutoLink text={mentionText(message)} />
        </span>
      );
    case ContentType.quote: {
      const quote = element(message, "quoteElem");
      const quoted = asRecord(quote?.quoteMessage) as Message | null;
      return (
        <>
          <div class="msg-quote">
            <div class="msg-quote-name">{asText(quoted?.senderNickname) || "Reply"}</div>
            <div class="msg-quote-text">{quoted ? messageSummary(quoted, context) : ""}</div>
          </div>
          <RichText text={asText(quote?.text)} entities={entitiesFromJson(message.ex)} />
        </>
      );
    }
    case ContentType.card: {
      const card = element(message, "cardElem");
      const name = asText(card?.nickname) || asText(card?.userID) || "Contact";
      return (
        <div class="msg-card">
          <Avatar name={name} faceURL={asText(card?.faceURL)} className="avatar msg-card-face" />
          <div>
            <div class="msg-card-name">{name}</div>
            <div class="msg-card-kind">Contact card</div>
          </div>
        </div>
      );
    }
    case ContentType.location: {
      const location = element(message, "locationElem");
      if (!location) return <Fallback text="[Location]" />;
      const href = locationLink(location.latitude, location.longitude);
      const label = asText(location.description) || "Shared location";
      return href ? (
        <a class="msg-location" href={href} target="_blank" rel="noopener noreferrer">
          {label}
        </a>
      ) : (
        <span class="msg-location">{label}</span>
      );
    }
    case ContentType.chatHistory: {
      const merge = element(message, "mergeElem");
      const lines = Array.isArray(merge?.abstractList) ? merge.abstractList.slice(0, CHAT_HISTORY_LINES) : [];
      return (
        <div class="msg-history">
          <div class="msg-history-title">{asText(merge?.title) || "Chat history"}</div>
          {lines.map((line, i) => (
            <div key={i} class="msg-history-line">
              {asText(line)}
            </div>
          ))}
        </div>
      );
    }
    case ContentType.voice:
      return <VoiceBody message={message} />;
    case ContentType.file:
      return <FileBody message={message} />;
    case ContentType.sticker:
      return <StickerBody message={message} />;
    case ContentType.custom: {
      const album = parseAlbum(message as Parameters<typeof parseAlbum>[0]);
      if (album) return <AlbumView album={album} />;
      const description = asText(message.customElem?.description);
      return description !== "" ? (
        <span class="rich-text rich-text--message">
          <AutoLink text={description} />
        </span>
      ) : (
        <Fallback text="[Message]" />
      );
    }
    default:
      return <Fallback text={messageSummary(message, context)} />;
  }
}

export const sendTimeOf = (message: Message) => asNumber(message.sendTime);

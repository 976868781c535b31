import { readMediaEnc, type MediaEnc } from "@zelquin/core/media";
import type { ComponentChildren, CSSProperties, RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { asNumber, asRecord, asText, readJsonObject, type Message } from "../chat/records";
import { formatDuration, formatSize } from "../chat/formats";
import type { Album, AlbumItem } from "../markup/album";
import { RichText } from "../markup/RichText";
import { readEntities } from "../markup/entities";
import { shell } from "../shell/shell";
import { useEscape } from "../ui/useEscape";
import { decryptedMedia, mediaEncIndex, metadataFor, useMediaUrl } from "./resolveMediaUrl";
import "./media.css";

// The bodies of photo, video, voice, file, sticker and album messages. Every address goes through
// useMediaUrl, which opens sealed files.

export const VISIBLE_TO_PLAY = 0.2;

function Fallback({ text, stamp }: { text: string; stamp?: ComponentChildren }) {
  return (
    <>
      <span class="msg-fallback">{text}</span>
      {stamp}
    </>
  );
}

/** A stored type with "/" is used as it is; a bare one only where a major type is given. */
export function mimeOf(type: unknown, major?: string): string | undefined {
  const text = asText(type);
  if (text.includes("/")) return text;
  return major && text !== "" ? `${major}/${text.toLowerCase()}` : undefined;
}

// A caption and the stamp after it share one line box as wide as the picture or video above (never wider):
// the stamp stands beside the caption's last line where it fits, on a line of its own where it does not.
function Caption({ message, stamp }: { message: Message; stamp: ComponentChildren }) {
  const ex = readJsonObject(message.ex);
  const caption = asText(ex?.caption);
  if (caption === "") return <>{stamp}</>;
  return (
    <div class="media-caption">
      <RichText text={caption} entities={readEntities(ex?.caption_entities)} style="caption" />
      {stamp}
    </div>
  );
}

export function hasCaption(message: Message): boolean {
  return asText(readJsonObject(message.ex)?.caption) !== "";
}

/** A picture or video in the thread is drawn at most this wide and high (as media.css bounds it). */
const MEDIA_BOUNDS = { width: 260, height: 320 };

type Sizes = Array<Record<string, unknown> | null | undefined>;

// The first width and height both known.
function sizeOf(...sizes: Sizes): { width: number; height: number } | undefined {
  for (const size of sizes) {
    const width = asNumber(size?.width);
    const height = asNumber(size?.height);
    if (width > 0 && height > 0) return { width, height };
  }
  return undefined;
}

// A box in the media's own shape, when it is known.
function shapeOf(...sizes: Sizes): CSSProperties | undefined {
  const size = sizeOf(...sizes);
  return size ? { aspectRatio: `${size.width} / ${size.height}` } : undefined;
}

// A picture's or video's box in the thread: its own shape, as wide as it is drawn within the bounds. The
// bubble takes the width of what it holds, and the loaded image alone would give its own (a 400 px picture
// drawn 260 px wide left the stamp beside it, off its corner).
function mediaBox(...sizes: Sizes): CSSProperties | undefined {
  const size = sizeOf(...sizes);
  if (!size) return undefined;
  const width = Math.min(MEDIA_BOUNDS.width, (MEDIA_BOUNDS.height * size.width) / size.height);
  return { aspectRatio: `${size.width} / ${size.height}`, width: `${width}px` };
}

/** Sealed files are fetched and opened only when their place comes near the view (lazy, as images are). */
export function useNearView(element: RefObject<HTMLElement | null>): boolean {
  const [near, setNear] = useState(typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const target = element.current;
    if (near || !target) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) setNear(true);
      },
      { rootMargin: "300px" },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [near]);
  return near;
}

export function Lightbox({ src, close }: { src: string; close: () => void }) {
  useEscape(close);
  return (
    <div class="lightbox" onClick={close}>
      <img src={src} alt="" />
    </div>
  );
}

export function VideoZoom(props: { src: string; poster: string; start: number; close: () => void }) {
  const player = useRef<HTMLVideoElement>(null);
  useEscape(props.close);
  return (
    <div
      class="video-zoom"
      onClick={(event) => {
        if (event.target === event.currentTarget) props.close();
      }}
    >
      <video
        ref={player}
        src={props.src}
        poster={props.poster || undefined}
        controls
        autoPlay
        onLoadedMetadata={() => {
          if (props.start > 0 && player.current) player.current.currentTime = props.start;
        }}
      />
    </div>
  );
}

// Plays while at least a fifth of the video is visible and it is not enlarged.
export function useVisiblePlay(video: RefObject<HTMLVideoElement | null>, zoomed: boolean): void {
  const [visible, setVisible] = useState(false);
  useEffect(() => {
    const element = video.current;
    if (!element || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) setVisible(entry.intersectionRatio >= VISIBLE_TO_PLAY);
      },
      { threshold: [0, VISIBLE_TO_PLAY, 1] },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  useEffect(() => {
    const element = video.current;
    if (!element) return;
    if (visible && !zoomed) element.play().catch(() => undefined);
    else element.pause();
  }, [visible, zoomed]);
}

function InlineVideo(props: {
  src: string;
  poster: string;
  duration: number;
  className: string;
  box?: CSSProperties;
}) {
  const video = useRef<HTMLVideoElement>(null);
  const [zoom, setZoom] = useState<number | null>(null);
  useVisiblePlay(video, zoom !== null);
  return (
    <div class={props.className} style={props.box}>
      <video
        ref={video}
        src={props.src || undefined}
        poster={props.poster || undefined}
        muted
        loop
        playsInline
        preload="metadata"
        onClick={() => setZoom(video.current?.currentTime ?? 0)}
      />
      {props.duration > 0 && <span class="media-duration">{formatDuration(props.duration)}</span>}
      {zoom !== null && (
        <VideoZoom src={props.src} poster={props.poster} start={zoom} close={() => setZoom(null)} />
      )}
    </div>
  );
}

/** The body of a picture or video, and the stamp it places (after its caption, else over its corner). */
export interface MediaBodyProps {
  message: Message;
  stamp?: ComponentChildren;
}

export function PictureBody({ message, stamp }: MediaBodyProps) {
  const picture = asRecord(message.pictureElem);
  const source = asRecord(picture?.sourcePicture);
  const big = asRecord(picture?.bigPicture);
  const snapshot = asRecord(picture?.snapshotPicture);
  const enc = readMediaEnc(picture?.zqSourceEnc);
  const sourceUrl = asText(source?.url);
  const thumbAddress = enc ? sourceUrl : asText(snapshot?.url) || sourceUrl;
  const fullAddress = enc ? sourceUrl : asText(big?.url) || sourceUrl || thumbAddress;
  const mime = mimeOf(source?.type);
  const box = useRef<HTMLDivElement>(null);
  const near = useNearView(box);
  const thumb = useMediaUrl(near ? thumbAddress : "", enc, mime);
  const full = useMediaUrl(near ? fullAddress : "", enc, mime);
  const [open, setOpen] = useState(false);
  if (thumbAddress === "")
    return hasCaption(message) ? (
      <Caption message={message} stamp={stamp} />
    ) : (
      <Fallback text="[Photo]" stamp={stamp} />
    );
  return (
    <>
      {/* Before the picture: the stamp stays the bubble's last child, in the picture's corner. */}
      {open && <Lightbox src={full} close={() => setOpen(false)} />}
      {/* The snapshot's size is the rendition asked of the store (640 × 640), not the picture's shape. */}
      <div ref={box} class="media-picture" style={mediaBox(source, big)}>
        {thumb !== "" && (
          <img src={thumb} loading="lazy" alt="" onClick={() => full !== "" && setOpen(true)} />
        )}
      </div>
      <Caption message={message} stamp={stamp} />
    </>
  );
}

export function VideoBody({ message, stamp }: MediaBodyProps) {
  const video = asRecord(message.videoElem);
  const address = asText(video?.videoUrl);
  const mime = mimeOf(video?.videoType, "video");
  const src = useMediaUrl(address, readMediaEnc(video?.zqVideoEnc), mime);
  const poster = useMediaUrl(asText(video?.snapshotUrl), readMediaEnc(video?.zqSnapshotEnc));
  if (address === "") return <Fallback text="[Video]" stamp={stamp} />;
  const box = mediaBox({ width: video?.snapshotWidth, height: video?.snapshotHeight });
  return (
    <>
      <InlineVideo
        src={src}
        poster={poster}
        duration={asNumber(video?.duration)}
        className="media-video"
        box={box}
      />
      <Caption message={message} stamp={stamp} />
    </>
  );
}

// Nothing is fetched before the first press of play; a sealed clip is opened then.
function VoicePlayer(props: { address: string; enc?: MediaEnc; duration: number; mime?: string }) {
  const { address, enc, duration } = props;
  const sealed = metadataFor(mediaEncIndex, address, enc) !== undefined;
  const [armed, setArmed] = useState(!sealed);
  const src = useMediaUrl(armed ? address : "", enc, props.mime);
  return (
    <div class="media-voice">
      {armed ? (
        <audio controls preload="none" autoPlay={sealed} src={src || undefined} />
      ) : (
        <button class="media-voice-play" onClick={() => setArmed(true)}>
          ▶
        </button>
      )}
      {duration > 0 && <span class="media-voice-duration">{formatDuration(duration)}</span>}
    </div>
  );
}

export function VoiceBody({ message }: { message: Message }) {
  const sound = asRecord(message.soundElem);
  const address = asText(sound?.sourceUrl);
  if (address === "") return <Fallback text="[Voice]" />;
  return (
    <VoicePlayer
      address={address}
      enc={readMediaEnc(sound?.zqSourceEnc)}
      duration={asNumber(sound?.duration)}
      mime={mimeOf(sound?.soundType)}
    />
  );
}

/** A file's download name: its base name without separators, control characters or leading dots. */
export function safeDownloadName(name: string): string {
  const base = name.split(/[\\/]/).pop() ?? "";
  const clean = Array.from(base)
    .filter((ch) => ch.charCodeAt(0) >= 0x20 && ch !== "\u007f")
    .join("")
    .replace(/^\.+/, "")
    .trim();
  return clean || "file";
}

// A file never navigates the page: a plain web file goes to the desktop's opener; a sealed one is
// opened here and handed to the webview's download, which saves it to the download folder.
export async function openFile(address: string, enc: MediaEnc | undefined, name: string): Promise<void> {
  const metadata = metadataFor(mediaEncIndex, address, enc) ?? (await mediaEncIndex.lookupMediaEnc(address));
  if (!metadata) {
    if (/^https?:\/\//i.test(address)) await shell.opener.openUrl(address);
    return;
  }
  const url = await decryptedMedia.fetchDecryptedMedia(address, metadata);
  if (!url.startsWith("blob:")) return;
  const link = document.createElement("a");
  link.href = url;
  link.download = safeDownloadName(name);
  link.rel = "noreferrer";
  link.click();
}

export function FileBody({ message, fail }: { message: Message; fail?: (failure: unknown) => void }) {
  const file = asRecord(message.fileElem);
  const address = asText(file?.sourceUrl);
  const name = asText(file?.fileName) || "file";
  if (address === "") return <Fallback text="[File]" />;
  return (
    <button
      class="media-file"
      title={name}
      onClick={() =>
        openFile(address, readMediaEnc(file?.zqSourceEnc), name).catch(fail ?? (() => undefined))
      }
    >
      <span class="media-file-icon">📄</span>
      <span class="media-file-text">
        <span class="media-file-name">{name}</span>
        <span class="media-file-size">{formatSize(asNumber(file?.fileSize))}</span>
      </span>
    </button>
  );
}

export function StickerBody({ message }: { message: Message }) {
  const face = asRecord(message.faceElem);
  const address = asText(readJsonObject(face?.data)?.url);
  const src = useMediaUrl(address, undefined);
  if (address === "") return <Fallback text="[Sticker]" />;
  return <div class="media-sticker">{src !== "" && <img src={src} loading="lazy" alt="" />}</div>;
}

export const ALBUM_GAP_PX = 3;

/** Grid columns: one item 1, two or four 2, otherwise 3. */
export function albumColumns(count: number): number {
  if (count <= 1) return 1;
  return count === 2 || count === 4 ? 2 : 3;
}

function AlbumCell({
  item,
  single,
  openImage,
}: {
  item: AlbumItem;
  single: boolean;
  openImage(src: string): void;
}) {
  const src = useMediaUrl(item.url, item.enc);
  const cover = useMediaUrl(item.type === "video" ? item.cover : undefined, item.coverEnc);
  const shape = single ? shapeOf(item as unknown as Record<string, unknown>) : undefined;
  const className = single ? "album-cell album-cell--single" : "album-cell";
  if (item.type === "video") {
    return (
      <InlineVideo src={src} poster={cover} duration={item.duration ?? 0} className={className} box={shape} />
    );
  }
  return (
    <div class={className} style={shape}>
      {src !== "" && <img src={src} loading="lazy" alt="" onClick={() => src !== "" && openImage(src)} />}
    </div>
  );
}

export function AlbumView({ album }: { album: Album }) {
  const visual = album.items.filter((item) => item.type !== "voice");
  const voice = album.items.find((item) => item.type === "voice");
  const [lightbox, setLightbox] = useState<string | null>(null);
  const columns = albumColumns(visual.length);
  return (
    <div class="album">
      {visual.length > 0 && (
        <div
          class="album-grid"
          style={{ gridTemplateColumns: `repeat(${columns}, 1fr)`, gap: `${ALBUM_GAP_PX}px` }}
        >
          {visual.map((item, index) => (
            <AlbumCell
              key={`${index}:${item.url}`}
              item={item}
              single={visual.length === 1}
              openImage={setLightbox}
            />
          ))}
        </div>
      )}
      {voice && <VoicePlayer address={voice.url} enc={voice.enc} duration={voice.duration ?? 0} />}
      {album.caption !== "" && <RichText text={album.caption} entities={album.entities} style="caption" />}
      {lightbox !== null && <Lightbox src={lightbox} close={() => setLightbox(null)} />}
    </div>
  );
}

import type { MediaEnc } from "@zelquin/core/media";
import { useEffect, useState } from "preact/hooks";
import { loadServerConfig } from "../config/serverConfig";
import {
  createDecryptedMedia,
  isLoadableMedia,
  OPENED_MEDIA_BUDGET,
  upgradeMediaUrl,
  type DecryptedMedia,
} from "./fetchMedia";
import { createMediaEncIndex, type MediaEncIndex } from "./mediaEncIndex";
import { openMedia } from "./sealedMedia";

// The page's one media index and opened-file cache, and the hook every media renderer shows through.

export const mediaEncIndex: MediaEncIndex = createMediaEncIndex();

const httpsBases = () => {
  const config = loadServerConfig();
  return [config.imApiUrl, config.authUrl];
};

export const decryptedMedia: DecryptedMedia = createDecryptedMedia({
  fetch: (address, init) => fetch(address, init),
  open: openMedia,
  createObjectURL: (blob) => URL.createObjectURL(blob),
  revokeObjectURL: (url) => URL.revokeObjectURL(url),
  httpsBases,
  budgetBytes: OPENED_MEDIA_BUDGET,
});

/** The metadata to open an address with: the message's own wins; the index fills only gaps. */
export function metadataFor(index: Pick<MediaEncIndex, "get">, address: string, own: MediaEnc | undefined) {
  return own ?? index.get(address);
}

export interface ResolveDeps {
  index: MediaEncIndex;
  media: DecryptedMedia;
  httpsBases(): readonly string[];
}

const pageDeps: ResolveDeps = { index: mediaEncIndex, media: decryptedMedia, httpsBases };

/**
 * The address to show now for a media address: the plain address (when it has no metadata, and only
 * http/https/blob ones), or, for a sealed file, empty until the opened file's local address is ready.
 */
export function useMediaUrl(
  address: string | undefined,
  own: MediaEnc | undefined,
  mime?: string,
  deps: ResolveDeps = pageDeps,
): string {
  const upgraded = upgradeMediaUrl(address ?? "", deps.httpsBases());
  const ownKey = own ? JSON.stringify(own) : "";
  // Re-renders when the index changes, so that metadata found later is used.
  const [, setVersion] = useState(() => deps.index.version());
  const [opened, setOpened] = useState<{ address: string; url: string } | null>(null);
  useEffect(() => deps.index.subscribe(() => setVersion(deps.index.version())), [deps.index]);
  useEffect(() => deps.index.record(upgraded, own), [upgraded, ownKey]);
  const enc = upgraded === "" ? undefined : metadataFor(deps.index, upgraded, own);
  const encKey = enc ? JSON.stringify(enc) : "";
  useEffect(() => {
    if (upgraded === "" || !isLoadableMedia(upgraded)) return;
    if (!enc) {
      void deps.index.lookupMediaEnc(upgraded);
      return;
    }
    let live = true;
    let release = () => undefined as void;
    setOpened(null);
    deps.media.fetchDecryptedMedia(upgraded, enc, mime).then(
      (url) => {
        if (!live) return;
        release = deps.media.hold(upgraded);
        setOpened({ address: upgraded, url });
      },
      () => live && setOpened({ address: upgraded, url: "" }),
    );
    return () => {
      live = false;
      release();
    };
  }, [upgraded, encKey, mime]);
  if (upgraded === "" || !isLoadableMedia(upgraded)) return "";
  if (!enc) return upgraded;
  return opened?.address === upgraded ? opened.url : "";
}

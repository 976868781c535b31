import { readMediaEnc, type MediaEnc } from "@zelquin/core/media";
import { parseAlbum } from "../markup/album";
import { asRecord, asText, ContentType, type Message } from "../chat/records";

// The page's index of the metadata that opens sealed media files, keyed by the file's path, and the
// search of a conversation's stored messages for an address met without its metadata.

export const INDEX_CAPACITY = 4_096;
export const LOOKUP_PAGE_SIZE = 100;
export const LOOKUP_MAX_PAGES = 10;
/** The content types whose messages can carry media: picture, voice, video, file, mention, custom, quote. */
export const MEDIA_CONTENT_TYPES = [102, 104, 103, 105, 106, 110, 114];

const PLACEHOLDER_ORIGIN = "https://media.invalid";

/** The address's path, so one file reached through other hosts, schemes or queries is one entry. */
export function mediaKey(address: string): string {
  try {
    const path = new URL(address, PLACEHOLDER_ORIGIN).pathname;
    if (path !== "") return path;
  } catch {
    // falls through to the address without its query
  }
  return address.split("?")[0] ?? "";
}

/** Object names of sealed uploads end in a long lower-case hex segment. */
export function looksSealed(address: string): boolean {
  const key = mediaKey(address);
  return /^[0-9a-f]{16,}$/.test(key.slice(key.lastIndexOf("/") + 1));
}

// Insertion-ordered map with a capacity; reads and writes make an entry the newest.
export class LruMap<K, V> {
  private readonly entries = new Map<K, V>();
  constructor(readonly capacity: number) {}
  get size(): number {
    return this.entries.size;
  }
  get(key: K): V | undefined {
    if (!this.entries.has(key)) return undefined;
    const value = this.entries.get(key) as V;
    this.entries.delete(key);
    this.entries.set(key, value);
    return value;
  }
  has(key: K): boolean {
    return this.entries.has(key);
  }
  set(key: K, value: V): void {
    this.entries.delete(key);
    this.entries.set(key, value);
    if (this.entries.size > this.capacity) {
      const oldest = this.entries.keys().next();
      if (!oldest.done) this.entries.delete(oldest.value);
    }
  }
}

const sameEnc = (a: MediaEnc, b: MediaEnc) =>
  a.key === b.key &&
  a.noncePrefix === b.noncePrefix &&
  a.segSize === b.segSize &&
  a.sha256 === b.sha256 &&
  a.size === b.size;

/** Every (address, metadata) pair a message carries, its quoted message's included. */
export function mediaOfMessage(message: Message, depth = 0): Array<[string, MediaEnc | undefined]> {
  const pairs: Array<[string, MediaEnc | undefined]> = [];
  const element = (name: string) => asRecord(message[name]);
  const picture = element("pictureElem");
  if (picture) {
    const enc = readMediaEnc(picture.zqSourceEnc);
    for (const field of ["sourcePicture", "bigPicture", "snapshotPicture"]) {
      pairs.push([asText(asRecord(picture[field])?.url), enc]);
    }
  }
  const video = element("videoElem");
  if (video) {
    pairs.push([asText(video.videoUrl), readMediaEnc(video.zqVideoEnc)]);
    pairs.push([asText(video.snapshotUrl), readMediaEnc(video.zqSnapshotEnc)]);
  }
  for (const name of ["soundElem", "fileElem"]) {
    const media = element(name);
    if (media) pairs.push([asText(media.sourceUrl), readMediaEnc(media.zqSourceEnc)]);
  }
  if (message.contentType === ContentType.custom) {
    for (const item of parseAlbum(message as Parameters<typeof parseAlbum>[0])?.items ?? []) {
      pairs.push([item.url, item.enc]);
      if (item.cover) pairs.push([item.cover, item.coverEnc]);
    }
  }
  const quoted =
    asRecord(element("quoteElem")?.quoteMessage) ?? asRecord(element("atTextElem")?.quoteMessage);
  if (quoted && depth < 4) pairs.push(...mediaOfMessage(quoted as Message, depth + 1));
  return pairs.filter(([address]) => address !== "");
}

/** One page of a conversation's stored media messages (1-based page index). */
export type MediaSearch = (conversationID: string, page: number, size: number) => Promise<Message[]>;

interface LookupState {
  next: number;
  done: boolean;
  chain: Promise<void>;
}

export function createMediaEncIndex() {
  const encByKey = new LruMap<string, MediaEnc>(INDEX_CAPACITY);
  const conversationByKey = new LruMap<string, string>(INDEX_CAPACITY);
  const lookups = new Map<string, LookupState>();
  const listeners = new Set<() => void>();
  let version = 0;
  let search: MediaSearch | null = null;

  function record(address: string, enc: MediaEnc | undefined): void {
    if (address === "" || !enc) return;
    const key = mediaKey(address);
    const held = encByKey.get(key);
    if (held && sameEnc(held, enc)) return;
    encByKey.set(key, enc);
    version += 1;
    for (const listener of [...listeners]) listener();
  }

  function indexMessageMedia(message: Message, conversationID?: string): void {
    for (const [address, enc] of mediaOfMessage(message)) {
      if (enc) record(address, enc);
      else if (conversationID && looksSealed(address))
        conversationByKey.set(mediaKey(address), conversationID);
    }
  }

  function indexMessages(messages: readonly Message[], conversationID?: string): void {
    for (const message of messages) indexMessageMedia(message, conversationID);
  }

  async function pageStep(conversationID: string, state: LookupState): Promise<void> {
    if (state.done) return;
    if (state.next > LOOKUP_MAX_PAGES || !search) {
      state.done = true;
      return;
    }
    const page = state.next++;
    let messages: Message[];
    try {
      messages = await search(conversationID, page, LOOKUP_PAGE_SIZE);
    } catch {
      state.done = true;
      return;
    }
    indexMessages(messages);
    if (messages.length < LOOKUP_PAGE_SIZE) state.done = true;
  }

  async function lookupMediaEnc(address: string): Promise<MediaEnc | undefined> {
    if (address === "") return undefined;
    const key = mediaKey(address);
    const known = encByKey.get(key);
    if (known) return known;
    const conversationID = conversationByKey.get(key);
    if (!conversationID || !search) return undefined;
    let state = lookups.get(conversationID);
    if (!state) {
      state = { next: 1, done: false, chain: Promise.resolve() };
      lookups.set(conversationID, state);
    }
    while (!state.done) {
      const held = state;
      state.chain = state.chain.then(() => pageStep(conversationID, held));
      await state.chain;
      const found = encByKey.get(key);
      if (found) return found;
    }
    return undefined;
  }

  return {
    record,
    indexMessageMedia,
    indexMessages,
    get: (address: string) => encByKey.get(mediaKey(address)),
    lookupMediaEnc,
    /** The sign-in hands over the core's local search once per page load. */
    setSearch(next: MediaSearch): void {
      search = next;
    },
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    version: () => version,
  };
}

export type MediaEncIndex = ReturnType<typeof createMediaEncIndex>;

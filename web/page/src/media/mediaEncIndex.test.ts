import { describe, expect, it, vi } from "vitest";
import type { MediaEnc } from "@zelquin/core/media";
import type { Message } from "../chat/records";
import { createMediaEncIndex, looksSealed, LruMap, mediaKey, mediaOfMessage } from "./mediaEncIndex";

const ENC: MediaEnc = { key: "k", noncePrefix: "n", segSize: 1024, sha256: "h1", size: 10 };
const HEX = "0123456789abcdef0123";
const SEALED = `https://s3.example/bucket/${HEX}`;

const picture = (url: string, enc?: MediaEnc): Message => ({
  clientMsgID: url,
  contentType: 102,
  pictureElem: { sourcePicture: { url }, bigPicture: { url }, snapshotPicture: { url }, zqSourceEnc: enc },
});

describe("media keys", () => {
  it.each([
    ["https://a.example/x/y.png?sig=1", "/x/y.png"],
    ["http://b.example:8080/x/y.png", "/x/y.png"],
    ["/x/y.png?q", "/x/y.png"],
  ])("%s -> %s", (address, key) => expect(mediaKey(address)).toBe(key));

  it.each([
    [SEALED, true],
    [`${SEALED}?X-Amz=1`, true],
    ["https://s/0123456789abcde", false], // 15 characters
    ["https://s/0123456789ABCDEF0", false], // upper case
    ["https://s/photo.png", false],
  ])("%s looks sealed: %s", (address, sealed) => expect(looksSealed(address)).toBe(sealed));
});

describe("LruMap", () => {
  it("reads refresh an entry and the oldest goes past the capacity", () => {
    const map = new LruMap<string, number>(2);
    map.set("a", 1);
    map.set("b", 2);
    map.get("a");
    map.set("c", 3);
    expect([map.has("a"), map.has("b"), map.has("c")]).toEqual([true, false, true]);
  });
});

describe("mediaOfMessage", () => {
  it("reads every kind, album items and covers, and a quoted message", () => {
    const album: Message = {
      clientMsgID: "al",
      contentType: 110,
      customElem: {
        data: JSON.stringify({
          customType: 930,
          data: {
            items: [{ type: "video", url: "https://s/v", cover: "https://s/c", enc: ENC, coverEnc: ENC }],
          },
        }),
      },
    };
    const quote: Message = { clientMsgID: "q", contentType: 114, quoteElem: { quoteMessage: album } };
    expect(mediaOfMessage(quote).map(([address, enc]) => [address, enc !== undefined])).toEqual([
      ["https://s/v", true],
      ["https://s/c", true],
    ]);
    const video: Message = {
      clientMsgID: "v",
      videoElem: { videoUrl: "https://s/vv", snapshotUrl: "https://s/ss", zqSnapshotEnc: ENC },
    };
    expect(mediaOfMessage(video).map(([, enc]) => enc !== undefined)).toEqual([false, true]);
  });

  it("malformed metadata counts as absent", () => {
    expect(mediaOfMessage(picture(SEALED, { ...ENC, segSize: 0 }))[0]![1]).toBeUndefined();
  });
});

describe("mediaEncIndex", () => {
  it("one entry for one file under other hosts and queries; a change bumps the version, a repeat does not", () => {
    const index = createMediaEncIndex();
    const seen = vi.fn();
    index.subscribe(seen);
    index.record(`${SEALED}?a=1`, ENC);
    index.record(`http://other.example/bucket/${HEX}?b=2`, { ...ENC });
    expect(index.version()).toBe(1);
    index.record(SEALED, { ...ENC, sha256: "h2" });
    expect(index.version()).toBe(2);
    expect(index.get(SEALED)?.sha256).toBe("h2");
    expect(seen).toHaveBeenCalledTimes(2);
  });

  it("an address not looking sealed is never looked up", async () => {
    const index = createMediaEncIndex();
    const search = vi.fn(async () => []);
    index.setSearch(search);
    index.indexMessages([picture("https://s/photo.png")], "c1");
    expect(await index.lookupMediaEnc("https://s/photo.png")).toBeUndefined();
    expect(search).not.toHaveBeenCalled();
  });

  it("a conversation whose first page holds 37 messages is searched once", async () => {
    const index = createMediaEncIndex();
    const pages = vi.fn(async () => Array.from({ length: 37 }, (_, i) => picture(`https://s/${i}`)));
    index.setSearch(pages);
    index.indexMessages([picture(SEALED), picture(`https://s/b/${HEX}ff`)], "c1");
    expect(await index.lookupMediaEnc(SEALED)).toBeUndefined();
    expect(await index.lookupMediaEnc(`https://s/b/${HEX}ff`)).toBeUndefined();
    expect(pages).toHaveBeenCalledTimes(1);
    expect(pages).toHaveBeenCalledWith("c1", 1, 100);
  });

  it("concurrent lookups share pages, stop soon after the page that brings the metadata, and at ten pages", async () => {
    const index = createMediaEncIndex();
    const full = (page: number) => Array.from({ length: 100 }, (_, i) => picture(`https://s/${page}-${i}`));
    const pages = vi.fn(async (_id: string, page: number) =>
      page === 3 ? [picture(SEALED, ENC), ...full(page).slice(1)] : full(page),
    );
    index.setSearch(pages);
    index.indexMessages([picture(SEALED), picture(`https://s/x/${HEX}aa`)], "c1");
    const [first, second] = await Promise.all([index.lookupMediaEnc(SEALED), index.lookupMediaEnc(SEALED)]);
    expect(first).toEqual(ENC);
    expect(second).toEqual(ENC);
    // Each waiting lookup queues one step at a time: no page is read twice, at most one past the find.
    const read = pages.mock.calls.map((call) => call[1]);
    expect(read.slice(0, 3)).toEqual([1, 2, 3]);
    expect(new Set(read).size).toBe(read.length);
    expect(read.length).toBeLessThanOrEqual(4);
    expect(await index.lookupMediaEnc(`https://s/x/${HEX}aa`)).toBeUndefined();
    expect(pages.mock.calls.map((call) => call[1])).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  });

  it("a failing page read ends the conversation's lookup for good", async () => {
    const index = createMediaEncIndex();
    const pages = vi.fn(async () => {
      throw new Error("db");
    });
    index.setSearch(pages);
    index.indexMessages([picture(SEALED)], "c1");
    expect(await index.lookupMediaEnc(SEALED)).toBeUndefined();
    expect(await index.lookupMediaEnc(SEALED)).toBeUndefined();
    expect(pages).toHaveBeenCalledTimes(1);
  });
});

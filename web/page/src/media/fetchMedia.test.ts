import { describe, expect, it, vi } from "vitest";
import { sealMedia, openMedia } from "./sealedMedia";
import { createDecryptedMedia, safeMimeType, upgradeMediaUrl, type DecryptedMediaDeps } from "./fetchMedia";
import { safeDownloadName } from "./MediaBodies";

describe("upgradeMediaUrl", () => {
  const bases = ["https://im.example:8443", "not a url", "http://plain.example"];
  it.each([
    ["http://im.example:8443/o/x?s=1", "https://im.example:8443/o/x?s=1"],
    ["http://plain.example/o/x", "http://plain.example/o/x"],
    ["http://other.example/o/x", "http://other.example/o/x"],
    ["https://plain.example/o/x", "https://plain.example/o/x"],
  ])("%s -> %s", (address, expected) => expect(upgradeMediaUrl(address, bases)).toBe(expected));
});

describe("hostile values", () => {
  it.each([
    ["text/html", "application/octet-stream"],
    ["image/png", "image/png"],
    ["audio/webm", "audio/webm"],
    [undefined, undefined],
  ])("MIME %s -> %s", (mime, expected) => expect(safeMimeType(mime)).toBe(expected));

  it.each([
    ["../../x", "x"],
    ["..\\..\\evil.exe", "evil.exe"],
    [".hidden", "hidden"],
    ["a\u0000b\nc.txt", "abc.txt"],
    ["...", "file"],
  ])("download name %j -> %j", (name, expected) => expect(safeDownloadName(name)).toBe(expected));
});

describe("fetchDecryptedMedia", () => {
  const plain = new TextEncoder().encode("hello sealed world");
  function setup(respond: (address: string) => Response) {
    const fetch = vi.fn(async (address: string, init: RequestInit) => {
      expect(init).toMatchObject({ credentials: "omit", referrerPolicy: "no-referrer" });
      return respond(address);
    });
    const revoked: string[] = [];
    let made = 0;
    const deps: DecryptedMediaDeps = {
      fetch,
      open: openMedia,
      createObjectURL: () => `blob:page/${++made}`,
      revokeObjectURL: (url) => revoked.push(url),
      httpsBases: () => [],
      budgetBytes: plain.length,
    };
    return { media: createDecryptedMedia(deps), fetch, revoked };
  }

  it("opens once per address for concurrent displays", async () => {
    const { sealed, enc } = await sealMedia(plain);
    const { media, fetch } = setup(() => new Response(sealed as BodyInit));
    const [a, b] = await Promise.all([
      media.fetchDecryptedMedia("https://s/abc", enc, "image/png"),
      media.fetchDecryptedMedia("https://s/abc", enc),
    ]);
    expect(a).toBe("blob:page/1");
    expect(b).toBe(a);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      "a 404 fails with its status and is fetched again next time",
      () => new Response("", { status: 404 }),
      "media fetch 404",
    ],
    [
      "a body longer than the sealed size is refused",
      () => new Response(new Uint8Array(4096)),
      "media body longer than its sealed size",
    ],
    [
      "a body that does not hash is refused",
      () => new Response(new Uint8Array(34)),
      "media ciphertext hash mismatch",
    ],
  ])("%s", async (_, respond, error) => {
    const { enc } = await sealMedia(plain);
    const { media, fetch } = setup(respond);
    await expect(media.fetchDecryptedMedia("https://s/abc", enc)).rejects.toThrow(error);
    await expect(media.fetchDecryptedMedia("https://s/abc", enc)).rejects.toThrow(error);
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it.each(["javascript:alert(1)", "file:///etc/passwd", "blob:x"])("never fetches %s", async (address) => {
    const { enc } = await sealMedia(plain);
    const { media, fetch } = setup(() => new Response(""));
    await expect(media.fetchDecryptedMedia(address, enc)).rejects.toThrow("media address not allowed");
    expect(fetch).not.toHaveBeenCalled();
  });

  it("releases opened files no longer shown once past its byte budget, never one still shown", async () => {
    const { sealed, enc } = await sealMedia(plain);
    const { media, revoked } = setup(() => new Response(sealed as BodyInit));
    await media.fetchDecryptedMedia("https://s/1", enc);
    const release = media.hold("https://s/1");
    await media.fetchDecryptedMedia("https://s/2", enc);
    expect(revoked).toEqual(["blob:page/2"]);
    release();
    await media.fetchDecryptedMedia("https://s/3", enc);
    expect(revoked).toEqual(["blob:page/2", "blob:page/1"]);
    expect(media.cachedBytes()).toBe(plain.length);
  });
});

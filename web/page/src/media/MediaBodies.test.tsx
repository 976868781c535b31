import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { MediaEnc } from "@zelquin/core/media";
import type { Message } from "../chat/records";
import { FileBody, PictureBody, VideoBody } from "./MediaBodies";
import { createMediaEncIndex } from "./mediaEncIndex";
import { metadataFor } from "./resolveMediaUrl";

const ENC: MediaEnc = { key: "k", noncePrefix: "n", segSize: 1024, sha256: "own", size: 10 };

function shown(message: Message): HTMLElement {
  const root = document.createElement("div");
  act(() => render(<PictureBody message={message} />, root));
  return root;
}

// Every place is in view at once.
class SeenAtOnce {
  constructor(private readonly seen: (entries: Array<{ isIntersecting: boolean }>) => void) {}
  observe(): void {
    this.seen([{ isIntersecting: true }]);
  }
  disconnect(): void {}
}

describe("media bodies", () => {
  beforeEach(() => vi.stubGlobal("IntersectionObserver", SeenAtOnce));

  it.each(["javascript:alert(1)", "file:///etc/passwd", "data:text/html,<b>x</b>"])(
    "never make %s a source",
    (url) => {
      const root = shown({ clientMsgID: "p", contentType: 102, pictureElem: { sourcePicture: { url } } });
      expect(root.querySelector("img")).toBeNull();
      const video = document.createElement("div");
      act(() => render(<VideoBody message={{ clientMsgID: "v", videoElem: { videoUrl: url } }} />, video));
      expect(video.querySelector("video")?.getAttribute("src") ?? null).toBeNull();
    },
  );

  it("shows a plain web picture lazily, with its ratio", () => {
    const picture = { url: "https://s/p.png", width: 400, height: 200 };
    const root = shown({ clientMsgID: "p", contentType: 102, pictureElem: { sourcePicture: picture } });
    expect(root.querySelector("img")?.getAttribute("src")).toBe("https://s/p.png");
    expect(root.querySelector("img")?.getAttribute("loading")).toBe("lazy");
    expect((root.querySelector(".media-picture") as HTMLElement).style.aspectRatio).toBe("400 / 200");
  });

  it("a file is a button, never a link that could navigate the page", () => {
    const root = document.createElement("div");
    const file = { sourceUrl: "https://s/a.pdf", fileName: "../../a.pdf", fileSize: 1536 };
    act(() => render(<FileBody message={{ clientMsgID: "f", contentType: 105, fileElem: file }} />, root));
    expect(root.querySelector("a")).toBeNull();
    expect(root.querySelector("button.media-file")?.textContent).toContain("1.5 KB");
  });

  it("a message's own metadata wins over the index, which fills only gaps", () => {
    const index = createMediaEncIndex();
    index.record("https://s/0123456789abcdef", { ...ENC, sha256: "indexed" });
    expect(metadataFor(index, "https://s/0123456789abcdef", ENC)?.sha256).toBe("own");
    expect(metadataFor(index, "https://s/0123456789abcdef", undefined)?.sha256).toBe("indexed");
  });
});

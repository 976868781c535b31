// Media bodies in a real browser: album grids, the lightbox, the enlarged video, and playing by
// visibility (play and pause are recorded, so no real video is needed).
import { render } from "preact";
import type { Message } from "../../../src/chat/records";
import { AlbumView, VideoBody } from "../../../src/media/MediaBodies";
import "../../../src/chat/chat.css";

const played: string[] = [];
HTMLMediaElement.prototype.play = function () {
  played.push("play");
  return Promise.resolve();
};
HTMLMediaElement.prototype.pause = function () {
  played.push("pause");
};

async function picture(color: string): Promise<string> {
  const canvas = document.createElement("canvas");
  canvas.width = 120;
  canvas.height = 80;
  const pen = canvas.getContext("2d")!;
  pen.fillStyle = color;
  pen.fillRect(0, 0, 120, 80);
  const blob = await new Promise<Blob>((done) => canvas.toBlob((b) => done(b!), "image/png"));
  return URL.createObjectURL(blob);
}

const root = document.getElementById("root")!;
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const settle = async () => {
  for (let i = 0; i < 5; i++) await frames();
};

const video: Message = {
  clientMsgID: "v",
  contentType: 104,
  videoElem: { videoUrl: "", snapshotWidth: 320, snapshotHeight: 240, duration: 7 },
};

const steps: Record<string, (argument?: unknown) => Promise<unknown>> = {
  async album(count) {
    const urls = await Promise.all(
      Array.from({ length: Number(count) }, (_, i) => picture(`hsl(${i * 60} 70% 50%)`)),
    );
    render(null, root);
    render(
      <AlbumView
        album={{
          items: urls.map((url) => ({ type: "image" as const, url, width: 120, height: 80 })),
          caption: "",
          entities: [],
        }}
      />,
      root,
    );
    await settle();
    const grid = root.querySelector<HTMLElement>(".album-grid")!;
    const cells = [...grid.querySelectorAll<HTMLElement>(".album-cell")].map((cell) =>
      cell.getBoundingClientRect(),
    );
    return {
      columns: getComputedStyle(grid).gridTemplateColumns.split(" ").length,
      gap: getComputedStyle(grid).columnGap,
      width: grid.getBoundingClientRect().width,
      cells: cells.map((box) => ({ width: Math.round(box.width), height: Math.round(box.height) })),
    };
  },
  async lightbox() {
    root.querySelector<HTMLElement>(".album-cell img")!.click();
    await settle();
    const opened = !!document.querySelector(".lightbox img");
    document.querySelector<HTMLElement>(".lightbox")!.click();
    await settle();
    return { opened, closed: !document.querySelector(".lightbox") };
  },
  async video() {
    const src = URL.createObjectURL(new Blob(["not a real video"], { type: "video/mp4" }));
    render(null, root);
    render(
      <div id="scroller" style={{ height: "400px", overflow: "auto" }}>
        <div style={{ height: "400px" }} />
        <VideoBody message={{ ...video, videoElem: { ...(video.videoElem as object), videoUrl: src } }} />
        <div style={{ height: "800px" }} />
      </div>,
      root,
    );
    await settle();
    return root.querySelector<HTMLElement>(".media-video")!.getBoundingClientRect().height;
  },
  async showPart(fraction) {
    const scroller = document.getElementById("scroller")!;
    const height = root.querySelector<HTMLElement>(".media-video")!.getBoundingClientRect().height;
    played.length = 0;
    scroller.scrollTop = Number(fraction) * height; // the video's top part, this much of it, enters from below
    await settle();
    return played.at(-1) ?? "";
  },
  async zoom() {
    played.length = 0;
    root.querySelector<HTMLElement>(".media-video video")!.click();
    await settle();
    const opened = !!document.querySelector(".video-zoom video[controls]");
    const inline = played.filter((entry) => entry === "pause").length > 0;
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    globalThis.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await settle();
    return { opened, pausedWhileZoomed: inline, closed: !document.querySelector(".video-zoom") };
  },
};
(globalThis as Record<string, unknown>).runStep = (name: string, argument?: unknown) =>
  steps[name]!(argument);

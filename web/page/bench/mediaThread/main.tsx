// The media benchmark's page: fills the devserver's object store with pictures (half of them sealed)
// and a sealed video, then times a thread of picture messages and the opening of the video.
import type { MediaEnc } from "@zelquin/core/media";
import { render } from "preact";
import type { Message } from "../../src/chat/records";
import { PictureBody } from "../../src/media/MediaBodies";
import { decryptedMedia } from "../../src/media/resolveMediaUrl";
import { sealMedia } from "../../src/media/sealedMedia";

const root = document.getElementById("root")!;
let secret = "";

async function put(name: string, bytes: Uint8Array, contentType: string): Promise<string> {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768)
    binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  const answer = await fetch("/devserver/im/object", {
    method: "POST",
    headers: { "x-devserver-secret": secret },
    body: JSON.stringify({ name, contentType, data: btoa(binary) }),
  });
  return ((await answer.json()) as { url: string }).url;
}

async function png(index: number): Promise<Uint8Array> {
  const canvas = document.createElement("canvas");
  canvas.width = 320;
  canvas.height = 240;
  const pen = canvas.getContext("2d")!;
  pen.fillStyle = `hsl(${(index * 37) % 360} 70% 50%)`;
  pen.fillRect(0, 0, 320, 240);
  pen.fillStyle = "#fff";
  pen.font = "48px sans-serif";
  pen.fillText(String(index), 20, 120);
  const blob = await new Promise<Blob>((done) => canvas.toBlob((b) => done(b!), "image/png"));
  return new Uint8Array(await blob.arrayBuffer());
}

const hex = (n: number) => n.toString(16).padStart(24, "0");

// A picture message of one stored picture: sealed ones keep only the sealed source, as sent.
async function pictureMessage(run: string, index: number, sealed: boolean): Promise<Message> {
  const plain = await png(index);
  let url: string;
  let enc: MediaEnc | undefined;
  if (sealed) {
    const result = await sealMedia(plain);
    enc = result.enc;
    url = await put(`${run}/${hex(index)}`, result.sealed, "application/octet-stream");
  } else {
    url = await put(`${run}/p${index}.png`, plain, "image/png");
  }
  const picture = { url, width: 320, height: 240, type: "image/png" };
  return {
    clientMsgID: `${run}-${index}`,
    contentType: 102,
    pictureElem: { sourcePicture: picture, bigPicture: picture, snapshotPicture: picture, zqSourceEnc: enc },
  };
}

const prepared: Record<string, Message[]> = {};
let video: { url: string; enc: MediaEnc; size: number } | null = null;

const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

function loadedInView(): { any: boolean; all: boolean } {
  const view = root.getBoundingClientRect();
  const boxes = [...root.querySelectorAll<HTMLElement>(".media-picture")].filter((box) => {
    const rect = box.getBoundingClientRect();
    return rect.bottom > view.top && rect.top < view.bottom;
  });
  const done = boxes.map((box) => {
    const image = box.querySelector("img");
    return !!image && image.complete && image.naturalWidth > 0;
  });
  return { any: done.some(Boolean), all: done.length > 0 && done.every(Boolean) };
}

const steps: Record<string, (argument?: unknown) => Promise<unknown>> = {
  async prepare(argument) {
    const { run, count, sealedEvery, controlSecret } = argument as {
      run: string;
      count: number;
      sealedEvery: number;
      controlSecret: string;
    };
    secret = controlSecret;
    prepared[run] = await Promise.all(
      Array.from({ length: count }, (_, i) =>
        pictureMessage(run, i, sealedEvery > 0 && i % sealedEvery === 0),
      ),
    );
    return prepared[run]!.length;
  },
  async thread(run) {
    render(null, root);
    root.scrollTop = 0;
    const start = performance.now();
    render(
      <div>
        {prepared[String(run)]!.map((message) => (
          <div key={message.clientMsgID} style={{ padding: "4px" }}>
            <PictureBody message={message} />
          </div>
        ))}
      </div>,
      root,
    );
    let first = 0;
    for (;;) {
      await frame();
      const state = loadedInView();
      if (state.any && first === 0) first = performance.now() - start;
      if (state.all) return { first, all: performance.now() - start };
      if (performance.now() - start > 30_000) throw new Error("pictures did not load");
    }
  },
  async prepareVideo(argument) {
    const { size } = argument as { size: number };
    const bytes = new Uint8Array(size);
    for (let at = 0; at < size; at += 65536)
      crypto.getRandomValues(bytes.subarray(at, Math.min(size, at + 65536)));
    const { sealed, enc } = await sealMedia(bytes);
    video = { url: await put(`video/${hex(size)}`, sealed, "application/octet-stream"), enc, size };
    return sealed.length;
  },
  // Seconds to fetch the sealed bytes alone (the floor), and to fetch and open them into a playable address.
  async video() {
    const { url, enc } = video!;
    let start = performance.now();
    await (await fetch(url)).arrayBuffer();
    const fetchOnly = (performance.now() - start) / 1000;
    start = performance.now();
    const local = await decryptedMedia.fetchDecryptedMedia(url, enc, "video/mp4");
    const opened = (performance.now() - start) / 1000;
    return { fetchOnly, opened, local: local.startsWith("blob:") };
  },
};
(globalThis as Record<string, unknown>).runStep = (name: string, argument?: unknown) =>
  steps[name]!(argument);

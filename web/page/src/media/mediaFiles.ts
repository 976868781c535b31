import type { VideoSnapshot } from "../composer/send";

// What the browser reads of picked photos and videos before they are sent.

export async function imageSize(file: Blob): Promise<{ width: number; height: number }> {
  const bitmap = await createImageBitmap(file);
  const size = { width: bitmap.width, height: bitmap.height };
  bitmap.close();
  return size;
}

const SNAPSHOT_AT_SECONDS = 0.1;

// The frame at min(0.1 s, duration) as "snapshot.jpg", in a muted hidden video element.
export function videoSnapshot(file: File): Promise<VideoSnapshot> {
  const url = URL.createObjectURL(file);
  const video = document.createElement("video");
  video.muted = true;
  video.preload = "metadata";
  video.playsInline = true;
  const done = () => {
    video.removeAttribute("src");
    video.load();
    URL.revokeObjectURL(url);
  };
  return new Promise<VideoSnapshot>((resolve, reject) => {
    video.onerror = () => reject(new Error("Could not read video"));
    video.onloadedmetadata = () => {
      const duration = Number.isFinite(video.duration) ? video.duration : 0;
      video.onseeked = () => {
        const canvas = document.createElement("canvas");
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        canvas.getContext("2d")?.drawImage(video, 0, 0);
        canvas.toBlob((blob) => {
          if (!blob) return reject(new Error("Could not read video frame"));
          resolve({
            file: new File([blob], "snapshot.jpg", { type: "image/jpeg" }),
            duration: Math.round(duration),
            width: video.videoWidth,
            height: video.videoHeight,
          });
        }, "image/jpeg");
      };
      video.currentTime = Math.min(SNAPSHOT_AT_SECONDS, duration);
    };
    video.src = url;
  }).finally(done);
}

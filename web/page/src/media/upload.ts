import type { ImClient } from "../core/client/imClient";
import { getImClient, pageRetryDeps } from "../core/host";
import { isRetryable, RETRY_PAUSE_MS, type RetryDeps } from "../core/retry";
import { errorText } from "../errorText";

const NAME_BASE_LIMIT = 40;

// "My photo (1).JPG" → "My-photo-1-<uuid>.jpg": the object store sees only safe characters.
export function sanitizeUploadName(name: string, uuid: () => string = () => crypto.randomUUID()): string {
  const dot = name.lastIndexOf(".");
  const hasExtension = dot > 0;
  const base =
    (hasExtension ? name.slice(0, dot) : name)
      .replace(/[^A-Za-z0-9._-]+/g, "-")
      .replace(/^-+|-+$/g, "")
      .slice(0, NAME_BASE_LIMIT) || "file";
  const extension = hasExtension
    ? name
        .slice(dot)
        .toLowerCase()
        .replace(/[^.a-z0-9]/g, "")
    : "";
  return `${base}-${uuid()}${extension}`;
}

export interface UploadDeps extends RetryDeps {
  client: () => Pick<ImClient, "uploadFile">;
  uuid: () => string;
}

const pageUploadDeps: UploadDeps = {
  ...pageRetryDeps,
  client: () => getImClient(),
  uuid: () => crypto.randomUUID(),
};

// Two attempts; a retryable failure reconnects and pauses before the second, as sends do.
export async function uploadWithRetry(file: File, deps: UploadDeps = pageUploadDeps): Promise<string> {
  let reason = "";
  for (let attempt = 1; attempt <= 2; attempt++) {
    try {
      const reply = await deps.client().uploadFile({
        name: sanitizeUploadName(file.name, deps.uuid),
        contentType: file.type || "application/octet-stream",
        uuid: deps.uuid(),
        file,
      });
      const url = (reply.data as { url?: unknown } | null)?.url;
      if (typeof url === "string" && url !== "") return url;
      reason = "server returned no URL";
    } catch (failure) {
      reason = errorText(failure);
      if (attempt < 2 && isRetryable(failure)) {
        await deps.reconnect(`upload timeout (${file.name})`);
        await deps.sleep(RETRY_PAUSE_MS);
      }
    }
    deps.log(`upload failed (${file.name}, attempt ${attempt}): ${reason}`);
  }
  throw new Error(`${file.name}: ${reason}`);
}

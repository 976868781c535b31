// Face addresses come from other users' profiles: only web addresses and the page's own blob: URLs
// (a picture just picked) are loaded; anything else (file:, data:, another origin's blob:, the app's own
// scheme) shows the letter instead.
export function safeFaceUrl(
  url: string,
  pageOrigin: string = globalThis.location?.origin ?? "",
): string | null {
  const trimmed = url.trim();
  if (trimmed === "") return null;
  if (trimmed.startsWith("blob:")) {
    return pageOrigin !== "" && pageOrigin !== "null" && trimmed.startsWith(`blob:${pageOrigin}/`)
      ? trimmed
      : null;
  }
  try {
    const parsed = new URL(trimmed);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
  } catch {
    return null;
  }
}

// The engine's gzip copy, which the build ships beside its WebAssembly file: the worker fetches it and
// unpacks it itself, so a third of the bytes, in a third of the pieces, pass through the page's loader.

/** The copy's address is the engine's with this suffix. */
export const PACKED_ENGINE_SUFFIX = ".gz";

/**
 * The engine unpacked from the copy at `url` as a response to compile, streaming; null where the webview
 * cannot unpack gzip or the copy is not there.
 */
export async function unpackedEngine(url: string): Promise<Response | null> {
  if (typeof DecompressionStream !== "function") return null;
  const packed = await fetch(url + PACKED_ENGINE_SUFFIX).catch(() => null);
  if (!packed?.ok || packed.body === null) return null;
  return new Response(packed.body.pipeThrough(new DecompressionStream("gzip")), {
    headers: { "Content-Type": "application/wasm" },
  });
}

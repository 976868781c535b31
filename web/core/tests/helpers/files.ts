// The core's file system as a map of paths to texts, for the encryption manager's tests.
import type { CoreFiles } from "../../src/e2ee/files.ts";

export function memoryFiles(initial: Record<string, string> = {}) {
  const texts = new Map(Object.entries(initial));
  const files: CoreFiles & { texts: Map<string, string> } = {
    texts,
    readFile: (path) => {
      const text = texts.get(path);
      return text === undefined
        ? { ok: false, error: { message: `ENOENT: ${path}` } }
        : { ok: true, value: new TextEncoder().encode(text) };
    },
    writeFile: (path, data) => {
      texts.set(path, typeof data === "string" ? data : new TextDecoder().decode(data));
      return { ok: true };
    },
  };
  return files;
}

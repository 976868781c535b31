// The SQLite engine ships twice: as its WebAssembly file and as a gzip copy beside it, which the worker
// fetches and unpacks itself. A third of the bytes, in a third of the pieces, then pass through the page's
// loader while a signed-in page starts.
import { gzipSync } from "node:zlib";
import type { Plugin } from "vite";
import { PACKED_ENGINE_SUFFIX } from "../src/packedEngine.ts";

/** Adds `<file>.gz` beside every WebAssembly file of the build. */
export function packedEngineCopies(): Plugin {
  return {
    name: "zelquin:packed-engine",
    enforce: "post",
    generateBundle(_, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.endsWith(".wasm")) continue;
        const source = gzipSync(file.source, { level: 9 });
        this.emitFile({ type: "asset", fileName: file.fileName + PACKED_ENGINE_SUFFIX, source });
      }
    },
  };
}

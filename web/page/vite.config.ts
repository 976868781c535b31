import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { shipCorePlugin } from "../core/build/bundle.ts";
import { packedEngineCopies } from "../worker/build/packedEngine.ts";

// The built page goes to web/dist, which the native program embeds as its asset table; the IM core's
// bundle (built before the page) is shipped beside it, and its fingerprint becomes the page's.
export default defineConfig({
  root: ".",
  base: "./",
  plugins: [shipCorePlugin(fileURLToPath(new URL("../core/dist", import.meta.url))), packedEngineCopies()],
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  // No preload links for the chat screen's code: the program's webview keeps no memory cache, so a chunk
  // preloaded was fetched a second time by its import.
  build: { outDir: "../dist", emptyOutDir: true, target: "es2022", assetsInlineLimit: 0, modulePreload: false },
});

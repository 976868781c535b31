// The IM core as its own bundle, web/core/dist/imcore.js, with its version file (the build fingerprint
// among its lines). The page's build ships both beside the page and takes the fingerprint from them.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { coreFingerprintPlugin, CORE_BUNDLE, FINGERPRINT_PLACEHOLDER } from "./build/bundle.ts";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));
const { version } = JSON.parse(readFileSync(here("package.json"), "utf8")) as { version: string };

export default defineConfig(({ mode }) => ({
  plugins: [coreFingerprintPlugin({ version, settings: `mode=${mode} target=es2022`, sourceDir: here(".") })],
  define: {
    __IMCORE_DEVELOPMENT__: JSON.stringify(mode === "development"),
    __IMCORE_FINGERPRINT__: JSON.stringify(FINGERPRINT_PLACEHOLDER),
  },
  build: {
    outDir: here("dist"),
    emptyOutDir: true,
    target: "es2022",
    // Minified whole, where a library build keeps its layout: a fifth fewer bytes for the page to load and
    // parse on the way to the core's start.
    rolldownOptions: { output: { minify: true } },
    lib: {
      entry: here("src/sdk/main.ts"),
      formats: ["es"],
      fileName: () => CORE_BUNDLE,
    },
  },
}));

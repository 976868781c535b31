// The IM core as its own bundle: web/dist/imcore.js beside the page (which builds first and empties
// web/dist), with a build fingerprint (the first 16 hex digits of the bundle's SHA-256) written
// beside it as imcore.js.version.
import { createHash } from "node:crypto";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

const outDir = fileURLToPath(new URL("../dist", import.meta.url));

function fingerprint(): Plugin {
  return {
    name: "imcore-fingerprint",
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk" || chunk.fileName !== "imcore.js") continue;
        const digest = createHash("sha256").update(chunk.code).digest("hex").slice(0, 16);
        chunk.code = chunk.code.replaceAll("__IMCORE_FINGERPRINT_VALUE__", digest);
        this.emitFile({ type: "asset", fileName: "imcore.js.version", source: `fingerprint ${digest}\n` });
      }
    },
  };
}

export default defineConfig(({ mode }) => ({
  plugins: [fingerprint()],
  define: {
    __IMCORE_DEVELOPMENT__: JSON.stringify(mode === "development"),
    __IMCORE_FINGERPRINT__: JSON.stringify("__IMCORE_FINGERPRINT_VALUE__"),
  },
  build: {
    outDir,
    // The page's files are already there.
    emptyOutDir: false,
    target: "es2022",
    lib: {
      entry: fileURLToPath(new URL("src/sdk/main.ts", import.meta.url)),
      formats: ["es"],
      fileName: () => "imcore.js",
    },
  },
}));

import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// Builds the benchmark for Node: our TypeScript bundled, npm packages left to Node.
export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  logLevel: "warn",
  ssr: { noExternal: ["@zelquin/core"] },
  build: {
    ssr: true,
    rollupOptions: {
      input: {
        messages: fileURLToPath(new URL("./messages.ts", import.meta.url)),
        browser: fileURLToPath(new URL("./browser.ts", import.meta.url)),
      },
    },
    outDir: fileURLToPath(new URL("../../node_modules/.bench/worker", import.meta.url)),
    emptyOutDir: true,
    target: "node20",
  },
});

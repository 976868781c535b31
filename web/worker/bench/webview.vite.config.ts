import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// Builds the benchmark that the end-to-end harness puts into the program's page: one classic script.
export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  logLevel: "warn",
  build: {
    lib: {
      entry: fileURLToPath(new URL("./webview.ts", import.meta.url)),
      formats: ["iife"],
      name: "zelquinBenchBundle",
      fileName: () => "webview.js",
    },
    outDir: fileURLToPath(new URL("../../node_modules/.bench/worker-webview", import.meta.url)),
    emptyOutDir: true,
    target: "es2022",
  },
});

import { defineConfig } from "vite";

// The built page goes to web/dist, which the native program embeds as its asset table.
export default defineConfig({
  root: ".",
  base: "./",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: { outDir: "../dist", emptyOutDir: true, target: "es2022", assetsInlineLimit: 0 },
});

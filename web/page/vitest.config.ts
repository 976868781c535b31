import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    name: "page",
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/**/*.test.ts", "tests/**/*.test.tsx"],
  },
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
});

import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    name: "page",
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/**/*.test.ts", "tests/**/*.test.tsx"],
  },
  // Tests run without a built core; the host only needs some fingerprint to name the bundle with.
  define: { __IMCORE_FINGERPRINT__: JSON.stringify("0123456789abcdef") },
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
});

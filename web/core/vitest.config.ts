import { defineConfig } from "vitest/config";

export default defineConfig({
  test: { name: "core", environment: "node", include: ["src/**/*.test.ts", "tests/**/*.test.ts"] },
});

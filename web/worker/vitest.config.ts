import { defineConfig } from "vitest/config";

export default defineConfig({
  test: { name: "worker", environment: "node", include: ["src/**/*.test.ts", "tests/**/*.test.ts"] },
});

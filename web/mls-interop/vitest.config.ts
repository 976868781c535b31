import { defineConfig } from "vitest/config";

// Each test drives mls-peer processes from build/default; a busy machine makes them slow to start.
export default defineConfig({
  test: { name: "mls-interop", environment: "node", include: ["tests/**/*.test.ts"], testTimeout: 60_000 },
});

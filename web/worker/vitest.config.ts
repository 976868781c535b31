import { defineConfig } from "vitest/config";

// Each test loads the SQLite engine (WebAssembly) afresh, which takes seconds on a busy machine.
export default defineConfig({
  test: {
    name: "worker",
    environment: "node",
    include: ["src/**/*.test.ts", "tests/**/*.test.ts", "build/**/*.test.ts"],
    testTimeout: 30_000,
  },
});

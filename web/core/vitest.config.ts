import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    name: "core",
    environment: "node",
    include: ["src/**/*.test.ts", "tests/**/*.test.ts", "build/**/*.test.ts"],
    // Tests against the devserver share the machine's cores with the loopback load test.
    testTimeout: 30_000,
    // Setting up cores (devserver, SQLite worker, login and first sync) shares that busy machine too.
    hookTimeout: 60_000,
  },
});

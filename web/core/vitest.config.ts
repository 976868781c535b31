import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    name: "core",
    environment: "node",
    include: ["src/**/*.test.ts", "tests/**/*.test.ts"],
    // Tests against the devserver share the machine's cores with the loopback load test.
    testTimeout: 30_000,
  },
});

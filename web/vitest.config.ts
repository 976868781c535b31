import { defineConfig } from "vitest/config";

// One run over every package of the workspace; each package keeps its own environment.
export default defineConfig({
  test: {
    projects: ["page", "core", "worker", "devserver", "mls-interop"],
  },
});

// The engine over wa-sqlite's memory file system, loaded from an address as a page or worker loads it:
// the floor of the benchmarks in a browser.
import { MemoryAsyncVFS } from "@journeyapps/wa-sqlite/src/examples/MemoryAsyncVFS.js";
import { loadEngine, type SqlEngine } from "../src/engine.js";

interface VfsFactory {
  create(name: string, module: unknown): Promise<unknown>;
}

export const loadMemoryEngineFrom = (wasmUrl: string): Promise<SqlEngine> =>
  loadEngine({
    wasmUrl,
    createVfs: (module) => (MemoryAsyncVFS as unknown as VfsFactory).create("memory", module),
  });

// The real engine over wa-sqlite's in-memory VFS (or the one given), for tests and benchmarks in Node.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { MemoryAsyncVFS } from "@journeyapps/wa-sqlite/src/examples/MemoryAsyncVFS.js";
import { loadEngine, type SqlEngine } from "../src/engine.js";

const require = createRequire(import.meta.url);

interface VfsFactory {
  create(name: string, module: unknown): Promise<unknown>;
}

/** Each call gets its own engine and memory, so one test's files never leak into another's. */
let compiled: Promise<WebAssembly.Module> | undefined;

export async function loadMemoryEngine(
  createVfs: (module: unknown) => unknown = (module) =>
    (MemoryAsyncVFS as unknown as VfsFactory).create("memory", module),
): Promise<SqlEngine> {
  compiled ??= readFile(require.resolve("@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm")).then((bytes) =>
    WebAssembly.compile(bytes),
  );
  return loadEngine({
    wasmModule: await compiled,
    createVfs: async (module) => createVfs(module),
  });
}

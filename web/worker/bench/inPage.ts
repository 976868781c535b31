// The benchmark inside a page: the stored database through the real worker, and beside it the same
// worker code over the memory file system in the same page, the bound that no store can beat there.
import { MemoryAsyncVFS } from "@journeyapps/wa-sqlite/src/examples/MemoryAsyncVFS.js";
import { DatabaseClient, type WorkerLike } from "../src/client.js";
import { loadEngine } from "../src/engine.js";
import { spawnOnChannel } from "../tests/channelWorker.js";
import { runWorkload, type Figures } from "./workload.js";

interface VfsFactory {
  create(name: string, module: unknown): Promise<unknown>;
}

export interface PageFigures {
  store: Figures[];
  memory: Figures[];
}

async function measure(spawn: () => WorkerLike, userID: string): Promise<Figures[]> {
  const client = new DatabaseClient({ spawn });
  try {
    return await runWorkload(
      (name, ...params) => client.call(name, ...params),
      () => performance.now(),
      userID,
    );
  } finally {
    client.terminate();
  }
}

/** `wasmUrl` is the SQLite engine the page serves, loaded again for the memory bound. */
export async function benchInPage(spawnStore: () => WorkerLike, wasmUrl: string): Promise<PageFigures> {
  const memory = await measure(
    () =>
      spawnOnChannel({
        loadEngine: () =>
          loadEngine({
            wasmUrl,
            createVfs: (module) => (MemoryAsyncVFS as unknown as VfsFactory).create("memory", module),
          }),
      }),
    "bench-memory",
  );
  const store = await measure(spawnStore, `bench-${Date.now()}`);
  return { store, memory };
}

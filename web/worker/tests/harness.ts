// The real worker code over the in-memory file system, in-process (see channelWorker.ts).
import type { DatabaseWorkerOptions } from "../src/databaseWorker.js";
import { spawnOnChannel, type SpawnedWorker } from "./channelWorker.js";
import { loadMemoryEngine } from "./memoryEngine.js";

export type { SpawnedWorker } from "./channelWorker.js";

export function spawnInProcess(options: Partial<DatabaseWorkerOptions> = {}): SpawnedWorker {
  return spawnOnChannel({ loadEngine: () => loadMemoryEngine(), ...options });
}

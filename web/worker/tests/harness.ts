// The real worker code behind a real message channel, in-process: the page side talks to it exactly
// as it talks to the worker in the browser.
import type { WorkerLike } from "../src/client.js";
import { DatabaseWorker, type DatabaseWorkerOptions } from "../src/databaseWorker.js";
import { serve } from "../src/rpc.js";
import { loadMemoryEngine } from "./memoryEngine.js";

export interface SpawnedWorker extends WorkerLike {
  database: DatabaseWorker;
  terminated: boolean;
}

export function spawnInProcess(options: Partial<DatabaseWorkerOptions> = {}): SpawnedWorker {
  const { port1, port2 } = new MessageChannel();
  const database = new DatabaseWorker({ loadEngine: () => loadMemoryEngine(), ...options });
  serve(port2 as never, database.handle);
  port1.start();
  port2.start();
  const spawned: SpawnedWorker = {
    database,
    terminated: false,
    postMessage: (message) => port1.postMessage(message),
    addEventListener: (type, listener) => port1.addEventListener(type, listener as never),
    removeEventListener: (type, listener) => port1.removeEventListener(type, listener as never),
    terminate: () => {
      spawned.terminated = true;
      port1.close();
      port2.close();
    },
  };
  return spawned;
}

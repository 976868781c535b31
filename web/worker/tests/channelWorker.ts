// The real worker code behind a real message channel, in the caller's own thread: the page side talks
// to it exactly as it talks to a worker. Node tests and the in-page memory bound both use it.
import type { WorkerLike } from "../src/client.js";
import { DatabaseWorker, type DatabaseWorkerOptions } from "../src/databaseWorker.js";
import { serve } from "../src/rpc.js";

export interface SpawnedWorker extends WorkerLike {
  database: DatabaseWorker;
  terminated: boolean;
}

export function spawnOnChannel(options: DatabaseWorkerOptions): SpawnedWorker {
  const { port1, port2 } = new MessageChannel();
  const database = new DatabaseWorker(options);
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

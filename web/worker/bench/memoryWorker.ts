// The database worker over the memory file system, for benchmarks: the same worker code, SQLite module
// and thread kind as the page's worker, without its store. The page names the engine's address with
// "setSqlWasmPath" first (a worker made from inlined text has no address of its own to resolve against).
import { DatabaseWorker } from "../src/databaseWorker.js";
import { serve, type Port } from "../src/rpc.js";
import { loadMemoryEngineFrom } from "./memoryEngine.js";

const worker = new DatabaseWorker({ loadEngine: loadMemoryEngineFrom });

serve(self as unknown as Port, worker.handle);

// Entry of the database worker in the page: SQLite over its files mirrored in IndexedDB.
import { DatabaseWorker } from "./databaseWorker.js";
import { compileShippedEngine, loadPageEngine, pageBlockStore } from "./pageEngine.js";
import { serve, type Port } from "./rpc.js";

// The engine compiles here rather than on the page: its bytes reach the page's script thread either way,
// but there they held the first frame back (they are fetched only once this worker runs, after that frame).
// The files' IndexedDB database opens meanwhile.
const compiled = compileShippedEngine();
const blocks = pageBlockStore();
const worker = new DatabaseWorker({ loadEngine: (path) => loadPageEngine(path, compiled, blocks) });

serve(self as unknown as Port, worker.handle);

// Entry of the database worker in the page: SQLite over its files mirrored in IndexedDB.
import { DatabaseWorker } from "./databaseWorker.js";
import { loadPageEngine } from "./pageEngine.js";
import { serve, type Port } from "./rpc.js";

const worker = new DatabaseWorker({ loadEngine: loadPageEngine });

serve(self as unknown as Port, worker.handle);

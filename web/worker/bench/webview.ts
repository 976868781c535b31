// The benchmark as a script put into the program's own page: it finds the worker and the SQLite engine
// among the page's assets (the harness passes their addresses) and answers the figures.
import { benchInPage, type PageFigures } from "./inPage.js";

(
  globalThis as unknown as { zelquinBench: (workerUrl: string, wasmUrl: string) => Promise<PageFigures> }
).zelquinBench = (workerUrl, wasmUrl) =>
  benchInPage(() => new Worker(workerUrl, { type: "module", name: "database" }), wasmUrl);

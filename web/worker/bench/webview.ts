// The benchmark as one script put into the program's own page: the harness passes the addresses of the
// page's worker and SQLite engine, starts it, and polls until the report is there.
import { benchInPage, reportInPage } from "./inPage.js";

interface Run {
  report?: string;
  error?: string;
}

const run: Run = {};

Object.assign(globalThis, {
  zelquinBenchStart(workerUrl: string, wasmUrl: string, browser: string): void {
    benchInPage(() => new Worker(workerUrl, { type: "module", name: "database" }), wasmUrl).then(
      (figures) => (run.report = reportInPage(browser, figures)),
      (error: unknown) =>
        (run.error = error instanceof Error ? `${error.message}\n${error.stack ?? ""}` : String(error)),
    );
  },
  zelquinBenchResult: (): Run => run,
});

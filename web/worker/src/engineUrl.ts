// Where the SQLite engine's WebAssembly ships with this bundle: the worker loads it, and the page may
// compile it first (a module of its own, so the page's bundle carries no engine code).
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";

export const SQL_ENGINE_URL: string = wasmUrl;

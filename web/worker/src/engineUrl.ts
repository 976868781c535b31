// Where the SQLite engine's WebAssembly ships with this bundle: the worker compiles it from there.
import wasmUrl from "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url";

export const SQL_ENGINE_URL: string = wasmUrl;

import { gunzipSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { packedEngineCopies } from "./packedEngine.ts";

describe("the engine's gzip copy in the build", () => {
  it("adds a copy beside each WebAssembly file, and beside nothing else", () => {
    const engine = new Uint8Array(4096).map((_, index) => index % 7);
    const bundle = {
      "assets/engine-abc.wasm": { type: "asset", fileName: "assets/engine-abc.wasm", source: engine },
      "assets/page.css": { type: "asset", fileName: "assets/page.css", source: "body {}" },
      "assets/page.js": { type: "chunk", fileName: "assets/page.js", code: "" },
    };
    const emitted: { fileName: string; source: Uint8Array }[] = [];
    const plugin = packedEngineCopies();
    const generate = plugin.generateBundle as unknown as (
      this: { emitFile: (file: { fileName: string; source: Uint8Array }) => void },
      options: unknown,
      output: unknown,
    ) => void;
    generate.call({ emitFile: (file) => void emitted.push(file) }, {}, bundle);
    expect(emitted.map((file) => file.fileName)).toEqual(["assets/engine-abc.wasm.gz"]);
    expect(new Uint8Array(gunzipSync(emitted[0]!.source))).toEqual(engine);
  });
});

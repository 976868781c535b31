import { describe, expect, it } from "vitest";
import { databaseSeam, DATABASE_CALL_GLOBAL, deferredDatabaseClient, engineHandingClient } from "./database";

describe("database seam", () => {
  const client = {
    calls: [] as unknown[][],
    async call(pageFunction: string, ...params: unknown[]) {
      this.calls.push([pageFunction, ...params]);
      if (pageFunction === "exportDB") return JSON.stringify({ data: "blob:db", errCode: 0, errMsg: "" });
      if (pageFunction === "fileMapSet")
        return JSON.stringify({ data: "{}", errCode: 10001, errMsg: '{"message":"no"}' });
      return JSON.stringify({ data: "{}", errCode: 10002, errMsg: "no message with id m1" });
    },
    ready: async () => undefined,
  };

  it("gives the core one database call that answers the worker's record unchanged, logging only when asked", async () => {
    const target: Record<string, unknown> = {};
    const logged: unknown[][] = [];
    databaseSeam(client, { log: (...items: unknown[]) => logged.push(items) }, target).installPageFunctions(
      false,
    );
    const call = target[DATABASE_CALL_GLOBAL] as (name: string, ...params: unknown[]) => Promise<string>;
    expect(JSON.parse(await call("getMessage", "si_a_b", "m1"))).toMatchObject({ errCode: 10002 });
    expect(client.calls.at(-1)).toEqual(["getMessage", "si_a_b", "m1"]);
    expect(logged).toEqual([]);
  });

  it("unwraps the records of the worker methods the page calls itself", async () => {
    const seam = databaseSeam(client, console, {});
    await expect(seam.call("exportDB")).resolves.toBe("blob:db");
    await expect(seam.call("fileMapSet", "u/a.png", new Blob())).rejects.toEqual({
      errCode: 10001,
      errMsg: '{"message":"no"}',
    });
  });
});

describe("deferred database client", () => {
  const recording = () => {
    const calls: string[] = [];
    return {
      calls,
      call: async (pageFunction: string, ...params: unknown[]) => {
        calls.push([pageFunction, ...params].join(" "));
        return JSON.stringify({ data: "{}", errCode: 0, errMsg: "" });
      },
      ready: async () => void calls.push("ready"),
    };
  };

  it.each([
    ["a call", (client: ReturnType<typeof deferredDatabaseClient>) => client.call("initDB", "u1", "./")],
    ["asking for the channel", (client: ReturnType<typeof deferredDatabaseClient>) => client.ready()],
  ])("holds the engine's location until %s, then hands it over first", async (_, first) => {
    const inner = recording();
    const client = deferredDatabaseClient(inner);
    const held = JSON.parse((await client.call("setSqlWasmPath", "/sql-wasm.wasm")) as string);
    expect(held.errCode).toBe(0);
    expect(inner.calls).toEqual([]);
    await first(client);
    await client.call("setSqlWasmPath", "/other.wasm");
    expect(inner.calls[0]).toBe("setSqlWasmPath /sql-wasm.wasm");
    expect(inner.calls.slice(1, -1)).toHaveLength(1);
    expect(inner.calls.at(-1)).toBe("setSqlWasmPath /other.wasm");
  });
});

describe("engine handing client", () => {
  const recording = (refuse = false) => {
    const calls: unknown[][] = [];
    return {
      calls,
      call: async (pageFunction: string, ...params: unknown[]) => {
        calls.push([pageFunction, ...params]);
        if (refuse && pageFunction === "setSqlWasmModule") throw new Error("DataCloneError");
        return JSON.stringify({ data: "{}", errCode: 0, errMsg: "" });
      },
      ready: async () => void calls.push(["ready"]),
    };
  };
  const compiledModule = { compiled: true };

  it.each([
    ["a compiled engine", compiledModule, false, [["setSqlWasmModule", compiledModule]], []],
    [
      "no compiled engine",
      null,
      false,
      [],
      ["database: the page could not compile the engine; the worker loads it"],
    ],
    [
      "a hand-over the worker refuses",
      compiledModule,
      true,
      [["setSqlWasmModule", compiledModule]],
      ["database: the compiled engine was not handed over: DataCloneError"],
    ],
  ])(
    "with %s, holds every call until the compile settles, then sends them in order",
    async (_, module, refuse, first, logged) => {
      const inner = recording(refuse);
      const lines: string[] = [];
      let settle: (value: unknown) => void = () => undefined;
      let compiles = 0;
      const compiled = new Promise((resolve) => (settle = resolve));
      const compile = () => (compiles++, compiled);
      const client = engineHandingClient(inner, compile, (line) => lines.push(line));
      await client.ready();
      expect(compiles).toBe(0); // the sign-in screen's deferred worker compiles nothing
      const answers = [client.call("setSqlWasmPath", "/sql-wasm.wasm"), client.call("engineReady")];
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(inner.calls).toEqual([["ready"]]);
      settle(module);
      await Promise.all(answers);
      await client.call("initDB", "u1", "./");
      expect(inner.calls).toEqual([
        ["ready"],
        ...first,
        ["setSqlWasmPath", "/sql-wasm.wasm"],
        ["engineReady"],
        ["initDB", "u1", "./"],
      ]);
      expect(lines).toEqual(logged);
      expect(compiles).toBe(1);
    },
  );
});

import { describe, expect, it } from "vitest";
import { databaseSeam, DATABASE_CALL_GLOBAL, deferredDatabaseClient } from "./database";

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

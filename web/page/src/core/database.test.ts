import { describe, expect, it } from "vitest";
import { databaseSeam, DATABASE_CALL_GLOBAL } from "./database";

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

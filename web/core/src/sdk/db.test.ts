import { describe, expect, it } from "vitest";
import { globalDatabaseCall } from "./db.ts";

describe("the page's database", () => {
  it("is called through the one global the page installs, with the page function's name first", async () => {
    const global: Record<string, unknown> = {};
    const call = globalDatabaseCall(global);
    await expect(call("initDB", "1001", "./")).rejects.toThrow("zqDatabaseCall is not installed");
    global.zqDatabaseCall = async (name: string, ...params: unknown[]) =>
      JSON.stringify({ errCode: 0, errMsg: "", data: [name, ...params] });
    expect(await call("getMessage", "c", "m")).toBe(
      '{"errCode":0,"errMsg":"","data":["getMessage","c","m"]}',
    );
  });
});

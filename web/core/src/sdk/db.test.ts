import { describe, expect, it } from "vitest";
import { globalDatabaseCall } from "./db.ts";

describe("the page's database functions", () => {
  it("are called by name on the global object; a webview built-in of the same name is refused", async () => {
    const global: Record<string, unknown> = {
      getMessage: async (...params: unknown[]) => JSON.stringify({ errCode: 0, errMsg: "", data: params }),
      // A webview built-in that happens to share an operation's name.
      close: Math.max,
    };
    const call = globalDatabaseCall(global);
    expect(await call("getMessage", "c", "m")).toBe('{"errCode":0,"errMsg":"","data":["c","m"]}');
    await expect(call("close")).rejects.toThrow("database function close is not installed");
    await expect(call("initDB")).rejects.toThrow("database function initDB is not installed");
  });
});

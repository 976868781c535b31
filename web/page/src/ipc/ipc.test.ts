import { describe, expect, it } from "vitest";
import { createIpc } from "./ipc";
import { FakeIpc, NATIVE_COMMANDS } from "./fakeIpc.test-support";
import { SHELL_IPC_GLOBAL, shellInvoke } from "./transport";

describe("ipc seam", () => {
  it("has one wrapper per native command, each sending that command's name", async () => {
    const sent: string[] = [];
    const wrappers = createIpc(async (command) => {
      sent.push(command);
      return null;
    });
    const call = wrappers as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
    for (const name of Object.keys(wrappers)) await call[name]!("x", [], []);
    expect(Object.keys(wrappers)).toHaveLength(35);
    expect([...sent].sort()).toEqual([...NATIVE_COMMANDS].sort());
  });

  it("refuses a name outside the command set as the native side does", async () => {
    await expect(new FakeIpc().invoke("E2EE_new")).rejects.toBe("Command E2EE_new not found");
  });

  it("reaches the shell's invoke function through the global, looked up at call time", async () => {
    await expect(shellInvoke("zelquin_auth_info")).rejects.toMatch(/native shell not available/);
    const seen: unknown[] = [];
    (globalThis as Record<string, unknown>)[SHELL_IPC_GLOBAL] = {
      invoke: async (...args: unknown[]) => {
        seen.push(args);
        return "ok";
      },
    };
    try {
      await expect(shellInvoke("zelquin_log_line", { line: "x" })).resolves.toBe("ok");
      expect(seen).toEqual([["zelquin_log_line", { line: "x" }, undefined]]);
    } finally {
      delete (globalThis as Record<string, unknown>)[SHELL_IPC_GLOBAL];
    }
  });
});

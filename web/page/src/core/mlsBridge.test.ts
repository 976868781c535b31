import { afterEach, describe, expect, it } from "vitest";
import { FakeIpc } from "../ipc/fakeIpc.test-support";
import { FakeCore } from "./fakeCore.test-support";
import { callCore } from "./callCore";
import { installMlsBridge, MLS_BRIDGE } from "./mlsBridge";

describe("engine bridge", () => {
  it("installs 22 functions that name their arguments and always answer a JSON text", async () => {
    const ipc = new FakeIpc()
      .on("e2ee_stage_change", (args) => `staged ${JSON.stringify(args)}`)
      .on("e2ee_free", () => undefined)
      .on("e2ee_encrypt", () => {
        throw "e2ee: engine closed";
      });
    const target: Record<string, unknown> = {};
    installMlsBridge(ipc.invoke, target);
    expect(Object.keys(target)).toHaveLength(22);
    expect(
      MLS_BRIDGE.every(
        ([fn, command]) =>
          fn ===
          `zqMls${command
            .slice(5)
            .replace(/_(.)/g, (_, c: string) => c.toUpperCase())
            .replace(/^./, (c) => c.toUpperCase())}`,
      ),
    ).toBe(true);
    const call = (name: string, ...args: unknown[]) =>
      (target[name] as (...a: unknown[]) => Promise<string>)(...args);
    expect(JSON.parse(await call("zqMlsStageChange", "g#1", ["a"], [2]))).toEqual({
      errCode: 0,
      errMsg: "",
      data: 'staged {"groupId":"g#1","keyPackages":["a"],"leafIndexes":[2]}',
    });
    expect(await call("zqMlsFree")).toBe('{"errCode":0,"errMsg":"","data":null}');
    expect(await call("zqMlsEncrypt", "g#1", "aGk=")).toBe(
      '{"errCode":1,"errMsg":"e2ee: engine closed","data":null}',
    );
  });
});

describe("callCore", () => {
  let core: FakeCore | null = null;
  afterEach(() => core?.uninstall());

  it("calls an export with a fresh operation id and answers the first result element", async () => {
    core = new FakeCore(["e2eeDeviceID"]);
    core.on("e2eeDeviceID", () => ["abc"]);
    core.install();
    await expect(callCore("e2eeDeviceID")).resolves.toBe("abc");
    expect(core.calls[0]!.operationID).toMatch(/^[0-9a-f-]{36}$/);
    await expect(callCore("e2eeBackupExists")).rejects.toThrow(
      "e2eeBackupExists is not exported by this imcore.wasm",
    );
  });
});

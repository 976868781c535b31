import { describe, expect, it } from "vitest";
import { createModuleLoader } from "./mainScreen";

describe("createModuleLoader", () => {
  it("loads once for every caller, keeps the module, and tries a failed load again", async () => {
    const answers = [() => Promise.reject(new Error("offline")), () => Promise.resolve({ screen: "chat" })];
    let calls = 0;
    const loader = createModuleLoader(() => answers[calls++]!());
    await expect(loader.load()).rejects.toThrow("offline");
    expect(loader.store.get().module).toBeNull();

    const [first, second] = await Promise.all([loader.load(), loader.load()]);
    expect(first).toBe(second);
    expect(loader.store.get().module).toEqual({ screen: "chat" });
    await loader.load();
    expect(calls).toBe(2);
  });
});

// Registration's refusals before anything is sent.
import { describe, expect, it, vi } from "vitest";
import { Context } from "../connection/context.ts";
import { ImError, ok } from "../connection/errors.ts";
import { frameList } from "./frames.ts";
import { Signal, type Manager } from "./manager.ts";
import { ensureRegistered } from "./registration.ts";

const item = (text: string) => new TextEncoder().encode(text);

describe("ensureRegistered", () => {
  it("refuses a credential blob of three items and sends nothing", async () => {
    const registerDevice = vi.fn();
    const manager = {
      registered: false,
      userID: "u1",
      deviceID: "d1",
      ready: new Signal(),
      engine: { CreateCredential: async () => ok(frameList([item("cred"), item("key"), item("extra")])) },
      dir: { registerDevice },
    } as unknown as Manager;
    const failed = await ensureRegistered(manager, Context.background());
    expect(failed).toEqual(ImError.plain("e2ee: malformed credential public blob"));
    expect(registerDevice).not.toHaveBeenCalled();
    expect({ registered: manager.registered, ready: manager.ready.isClosed }).toEqual({
      registered: false,
      ready: false,
    });
  });
});

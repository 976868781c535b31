import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createImClient } from "../core/client/imClient";
import { FakeCore, fakeClientDeps } from "../core/fakeCore.test-support";
import { createSafetyNumbers, safetyNumberGroups, safetyQrPayload } from "./safetyNumber";

describe("safety numbers", () => {
  let core: FakeCore;
  let number = "12345 67890";
  const conversation = { conversationID: "si_alice_bob", userID: "bob" };

  function setup() {
    core = new FakeCore();
    core
      .on("createCustomMessage", () => [JSON.stringify({ clientMsgID: "c1" })])
      .on("insertSingleMessageToLocalStorage", (message) => message);
    const client = createImClient({ debug: false }, fakeClientDeps(core));
    const log: string[] = [];
    const safety = createSafetyNumbers({
      callCore: async () => number,
      client: () => client,
      log: (line) => log.push(line),
    });
    return { safety, log };
  }

  beforeEach(() => {
    localStorage.clear();
    number = "12345 67890";
  });
  afterEach(() => core.uninstall());

  it("stores the first number silently; a new one reports a change with exactly one timeline entry until acknowledged", async () => {
    const { safety } = setup();
    expect(await safety.checkSafetyChange(conversation, "Bob", "alice")).toEqual({ changed: false });
    expect(localStorage.getItem("zelquin.e2ee.seenSafety.si_alice_bob")).toBe("1234567890");
    number = "55555-66666";
    expect(await safety.checkSafetyChange(conversation, "Bob", "alice")).toEqual({
      changed: true,
      entry: { clientMsgID: "c1" },
    });
    expect(await safety.checkSafetyChange(conversation, "Bob", "alice")).toEqual({ changed: true });
    expect(core.callsOf("insertSingleMessageToLocalStorage")).toEqual([
      ['{"clientMsgID":"c1"}', "bob", "alice"],
    ]);
    expect(core.callsOf("createCustomMessage")).toEqual([
      ['{"customType":933,"data":{"name":"Bob"}}', "", "Your security code with Bob changed."],
    ]);
    expect(await safety.safetyNumberStatus("si_alice_bob")).toEqual({ number: "5555566666", changed: true });
    safety.acknowledgeSafetyNumber("si_alice_bob", "5555566666");
    expect(await safety.checkSafetyChange(conversation, "Bob", "alice")).toEqual({ changed: false });
  });

  it("logs a failed timeline entry and still reports the change", async () => {
    const { safety, log } = setup();
    localStorage.setItem("zelquin.e2ee.seenSafety.si_alice_bob", "1");
    core.on("createCustomMessage", () =>
      Promise.reject({ errCode: 10006, errMsg: "Internal SDK error", operationID: "o" }),
    );
    expect(await safety.checkSafetyChange(conversation, "Bob", "alice")).toEqual({ changed: true });
    expect(log).toEqual(["e2ee: safety timeline entry failed: Internal SDK error (code 10006)"]);
  });

  it("cuts 60 digits into 12 groups of 5 and names the QR payload", () => {
    const digits = "0123456789".repeat(6);
    expect(safetyNumberGroups(digits)).toHaveLength(12);
    expect(safetyNumberGroups("1234567")).toEqual(["12345", "67"]);
    expect(safetyQrPayload("123")).toBe("zelquin-e2ee-sn:v1:123");
  });
});

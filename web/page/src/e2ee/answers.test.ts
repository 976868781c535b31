import { describe, expect, it } from "vitest";
import { compactKey, readBackupStatus, readDelete, readRestore } from "./answers";

const failure = (read: () => unknown) => {
  try {
    read();
  } catch (error) {
    return (error as Error).message;
  }
  return "no failure";
};

describe("reading the encryption core's answers", () => {
  it.each([
    ["", "no response from the encryption core"],
    ["not json", "not json"],
    ["[1]", "[1]"],
    ['"text"', '"text"'],
    ['{"error":"sdk not logged in"}', "sdk not logged in"],
  ])("fails on %j with %j, for every reader that parses", (answer, message) => {
    expect(failure(() => readBackupStatus(answer))).toBe(message);
    expect(failure(() => readRestore(answer))).toBe(message);
  });

  it.each([
    [
      '{"exists":true,"keyID":"0a0b","updatedAt":1700000000000}',
      { exists: true, keyID: "0a0b", updatedAt: 1700000000000 },
    ],
    ['{"exists":"true","keyID":7,"updatedAt":"5"}', { exists: false, keyID: "", updatedAt: 0 }],
    ['{"error":""}', { exists: false, keyID: "", updatedAt: 0 }],
  ])("reads the status %s", (answer, status) => expect(readBackupStatus(answer)).toEqual(status));

  it.each([
    ['{"exists":false}', "missing"],
    ['{"ok":true}', "ok"],
    ['{"exists":false,"ok":true}', "missing"],
  ])("reads the restore %s", (answer, outcome) => expect(readRestore(answer)).toBe(outcome));

  it.each(['{"ok":false}', "{}", '{"exists":true}'])("calls the restore %s unexpected", (answer) =>
    expect(failure(() => readRestore(answer))).toBe("unexpected response from the encryption core"),
  );

  it("takes an empty delete answer as success and any other as its failure", () => {
    expect(failure(() => readDelete(""))).toBe("no failure");
    expect(failure(() => readDelete("e2ee not active"))).toBe("e2ee not active");
  });

  it("removes every white-space character from a typed key", () =>
    expect(compactKey(" AbC+/\n dEf=\t\r\n")).toBe("AbC+/dEf="));
});

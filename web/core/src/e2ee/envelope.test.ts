import { describe, expect, it } from "vitest";
import {
  decodeEnvelope,
  encodeOrdered,
  encodeOrderedRedelivery,
  LEGACY_HINT,
  senderUserID,
} from "./envelope.ts";

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const bytes = (value: string) => new TextEncoder().encode(value);
const hint = JSON.stringify(LEGACY_HINT);

describe("envelope", () => {
  it("writes the ordered forms compactly in key order, zeros left out, the hint always", () => {
    expect(new TextEncoder().encode(LEGACY_HINT).length).toBe(115);
    const seal = { generation: 1, step: 0, fingerprint: new Uint8Array([1, 2]), payload: bytes("p") };
    expect(text(encodeOrdered(seal))).toBe(
      `{"zqE2EE":1,"v":2,"payload":"cA==","content":${hint},"g":1,"fp":"AQI="}`,
    );
    expect(text(encodeOrderedRedelivery({ ...seal, step: 7 }, "m1", 101))).toBe(
      `{"zqE2EE":1,"v":2,"payload":"cA==","rd":"m1","ct":101,"content":${hint},"g":1,"e":7,"fp":"AQI="}`,
    );
  });

  it.each([
    ["a missing e reads as step 0", `{"zqE2EE":1,"v":2,"g":1,"payload":"cA=="}`, { Version: 2, G: 1, E: 0 }],
    ["v 3 is an envelope (legacy reader)", `{"zqE2EE":1,"v":3}`, { Version: 3 }],
    ["an unknown key is accepted", `{"zqE2EE":1,"v":2,"extra":[1]}`, { Version: 2 }],
    ["a JSON null is the zero value", `{"zqE2EE":1,"v":2,"rd":null}`, { Redeliver: "" }],
    ["zqE2EE 2 is plain", `{"zqE2EE":2,"v":2}`, undefined],
    ["no zqE2EE is plain", `{"v":2}`, undefined],
    ["a leading blank is plain", ` {"zqE2EE":1,"v":2}`, undefined],
    ["a wrong type is plain", `{"zqE2EE":1,"v":"2"}`, undefined],
    ["bad base64 is plain", `{"zqE2EE":1,"v":2,"payload":"c A="}`, undefined],
    ["an array is plain", `[1]`, undefined],
    ["ct at the top of 32 bits", `{"zqE2EE":1,"v":2,"ct":2147483647}`, { RedeliverType: 2147483647 }],
    ["ct past 32 bits is plain", `{"zqE2EE":1,"v":2,"ct":2147483648}`, undefined],
    ["ct below 32 bits is plain", `{"zqE2EE":1,"v":2,"ct":-2147483649}`, undefined],
    ["a negative step is plain", `{"zqE2EE":1,"v":2,"e":-1}`, undefined],
    ["e at the top of 64 bits", `{"zqE2EE":1,"v":2,"e":18446744073709551615}`, { Version: 2 }],
    ["e past 64 bits is plain", `{"zqE2EE":1,"v":2,"e":18446744073709551616}`, undefined],
    ["g at the top of signed 64 bits", `{"zqE2EE":1,"v":2,"g":9223372036854775807}`, { Version: 2 }],
    // Both read as the same double: only the digits tell them apart.
    ["g past signed 64 bits is plain", `{"zqE2EE":1,"v":2,"g":9223372036854775808}`, undefined],
    ["a fraction is plain", `{"zqE2EE":1,"v":2.0}`, undefined],
    ["an exponent is plain", `{"zqE2EE":1,"v":2,"g":1e2}`, undefined],
    ["the last of a repeated key counts", `{"zqE2EE":1,"v":2,"g":1,"g":5}`, { G: 5 }],
    ["empty is plain", ``, undefined],
  ])("decode: %s", (_name, content, want) => {
    const decoded = decodeEnvelope(bytes(content));
    if (want === undefined) expect(decoded).toBeUndefined();
    else expect(decoded).toMatchObject(want);
  });

  it("round-trips what it writes", () => {
    const seal = {
      generation: 3,
      step: 9,
      fingerprint: new Uint8Array([9]),
      payload: new Uint8Array([0, 255]),
    };
    const decoded = decodeEnvelope(encodeOrderedRedelivery(seal, "m", 105));
    expect(decoded).toMatchObject({ ZqE2EE: 1, Version: 2, G: 3, E: 9, Redeliver: "m", RedeliverType: 105 });
    expect([...(decoded?.Payload ?? [])]).toEqual([0, 255]);
    expect(decoded?.LegacyHint).toBe(LEGACY_HINT);
  });

  it.each([
    ["one-byte length", [0, 1, 5, ...bytes("al:d1")], "al"],
    ["two-byte length", [0, 1, 0x40, 5, ...bytes("al:d1")], "al"],
    ["user id with a colon", [0, 1, 6, ...bytes("a:b:d1")], "a:b"],
    ["x509 credential", [0, 2, 5, ...bytes("al:d1")], undefined],
    ["length past the end", [0, 1, 9, ...bytes("al:d1")], undefined],
    ["trailing bytes", [0, 1, 4, ...bytes("al:d1")], undefined],
  ])("sender credential: %s", (_name, credential, want) => {
    expect(senderUserID(new Uint8Array(credential))).toBe(want);
  });
});

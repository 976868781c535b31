import { describe, expect, it } from "vitest";
import { isIPv4Address } from "./serverConfig";

describe("isIPv4Address", () => {
  it.each([
    ["127.0.0.1", true],
    ["  10.0.0.7 ", true],
    ["999.1.1.1", true],
    ["1.2.3", false],
    ["1.2.3.4.5", false],
    ["1.2.3.1234", false],
    ["api.example.com", false],
    ["1.2.3.a", false],
    ["", false],
  ])("%j -> %s", (text, expected) => {
    expect(isIPv4Address(text)).toBe(expected);
  });
});

import { describe, expect, it } from "vitest";
import { bytesToBase64, strictBase64ToBytes } from "./base64.ts";

const bytes = (length: number, seed: number) => Uint8Array.from({ length }, (_, i) => (i * 151 + seed) & 255);

describe("base64", () => {
  it("encodes and decodes as the standard alphabet with padding, at every tail length", () => {
    for (const length of [0, 1, 2, 3, 4, 5, 6, 255, 256, 257, 70_001]) {
      const data = bytes(length, length);
      const text = bytesToBase64(data);
      expect(text).toBe(Buffer.from(data).toString("base64"));
      expect(strictBase64ToBytes(text)).toEqual(data);
    }
    expect(bytesToBase64(Uint8Array.of(0xfb, 0xff, 0xbf))).toBe("+/+/");
  });

  it("refuses text that is not strict base64", () => {
    const cases = [
      "A",
      "AB=",
      "ABC",
      "AB=C",
      "A=B=",
      "A===",
      "====",
      "AB C",
      "AB\nC",
      "ABC-",
      "ABÿ=",
      "QUJD\n",
    ];
    for (const text of cases) expect([text, strictBase64ToBytes(text)]).toEqual([text, undefined]);
    expect(strictBase64ToBytes("")).toEqual(new Uint8Array());
    expect(strictBase64ToBytes("QR==")).toEqual(Uint8Array.of(0x41));
  });
});

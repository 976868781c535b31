import { describe, expect, it } from "vitest";
import { legacyStoredPath } from "../src/indexedDbBlocks.js";

describe("the key an older build stored a database file under", () => {
  it.each([
    ["1001", "/sql/1001.sqlite"],
    ["a b", "/sql/a%20b.sqlite"],
    ["张三", "/sql/%E5%BC%A0%E4%B8%89.sqlite"],
    ["..", "/sql/...sqlite"],
    ["/", "/sql//.sqlite"],
    ["x".repeat(64), `/sql/${"x".repeat(64)}.sqlite`],
    // Keys that another account's file may hold, or that an older build never kept.
    ["a%20b", undefined],
    ["%41", undefined],
    ["u?1", undefined],
    ["#", undefined],
    ["a/../b", undefined],
    ["a\\\\b", undefined],
  ])("of the account %j is %j", (userID, legacy) => {
    expect(legacyStoredPath(`/sql/./${userID}.sqlite`)).toBe(legacy);
  });

  it("is none for a name an older build kept as it is", () => {
    expect(legacyStoredPath("/sql/1001.sqlite")).toBeUndefined();
  });
});

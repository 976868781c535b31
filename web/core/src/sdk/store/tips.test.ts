import { describe, expect, it } from "vitest";
import { notificationDetail } from "./tips.ts";

describe("a business notice's notification element", () => {
  it.each([
    ["a detail", '{"detail":"{\\"key\\":\\"k\\"}"}', '{"key":"k"}'],
    ["no detail", "{}", ""],
    ["a null detail", '{"detail":null}', ""],
    ["JSON null", "null", ""],
    ["not JSON", "{detail", undefined],
    ["an array", '["x"]', undefined],
    ["a text", '"x"', undefined],
    ["a number", "7", undefined],
    ["a detail that is not text", '{"detail":{"key":"e2ee.group"}}', undefined],
  ])("%s", (_name, content, detail) => {
    expect(notificationDetail(content)).toBe(detail);
  });
});

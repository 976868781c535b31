import { describe, expect, it } from "vitest";
import { withRevokerNickname } from "./unread.ts";

describe("a recall's content naming who recalled", () => {
  const notice = JSON.stringify({ detail: JSON.stringify({ revokerUserID: "1001", seq: 4 }) });
  it("adds the name to the detail and keeps every other key", () => {
    const named = JSON.parse(JSON.parse(withRevokerNickname(notice, "Ada")).detail);
    expect(named).toEqual({ revokerUserID: "1001", seq: 4, revokerNickname: "Ada" });
  });
  it.each([
    ["without a name", notice, ""],
    ["not JSON", "{detail", "Ada"],
    ["a detail that is not an object", JSON.stringify({ detail: "[1]" }), "Ada"],
    ["a detail that is not JSON", JSON.stringify({ detail: "plain words" }), "Ada"],
  ])("is unchanged %s", (_name, content, name) => {
    expect(withRevokerNickname(content, name)).toBe(content);
  });
});

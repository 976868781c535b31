import { describe, expect, it } from "vitest";
import { errorText, sendFailureTextKey } from "./errorText";

describe("errorText", () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;

  it.each([
    ["a text", "desktop_login: transport: timed out", "desktop_login: transport: timed out"],
    [
      "code and message",
      { errCode: 10001, errMsg: "Network timeout error" },
      "Network timeout error (code 10001)",
    ],
    ["message with code 0", { errCode: 0, errMsg: "fine" }, "fine"],
    ["only a code", { errCode: 10102 }, "error code 10102"],
    ["empty message and a code", { errCode: 5, errMsg: "" }, "error code 5"],
    ["an Error", new Error("boom"), "boom"],
    ["a record with message", { message: "bad thing" }, "bad thing"],
    ["no known field", { foo: 1 }, '{"foo":1}'],
    ["code 0 only", { errCode: 0 }, '{"errCode":0}'],
    ["a number", 42, "42"],
    ["an Error-like text form", { toString: () => "Error:   went wrong" }, "went wrong"],
    ["a value without JSON", circular, "unknown error"],
    ["undefined", undefined, "undefined"],
  ])("%s", (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});

describe("sendFailureTextKey", () => {
  const PART = "http://127.0.0.1:10002/object/part/u1/1";
  it.each([
    ["e2ee: waiting for the primary phone to admit this device", "waiting_for_phone"],
    [errorText({ errCode: 1206, errMsg: "DismissedAlreadyError" }), "group_dismissed_send"],
    [errorText({ errCode: 1205, errMsg: "NotInGroupYetError" }), "group_left_send"],
    // Posting kept to a channel's admins.
    [errorText({ errCode: 1002, errMsg: "NoPermissionError" }), "channel_post_refused"],
    // A file's upload: its part stalled, was cut, or was refused by the store.
    [
      errorText({ errCode: 10001, errMsg: `Network timeout error PUT ${PART} moved nothing for 10000 ms` }),
      "upload_stopped_send",
    ],
    [`PUT ${PART} failed: network error`, "upload_stopped_send"],
    [
      `a.png, b.png — a.png: Network timeout error PUT ${PART} moved nothing for 10000 ms (code 10001)`,
      "upload_stopped_send",
    ],
    [`PUT ${PART} failed, status code 500, body boom`, "upload_refused_send"],
    ["Network error", null],
    [errorText({ errCode: 12060, errMsg: "other" }), null],
  ])("%s", (line, key) => {
    expect(sendFailureTextKey(line)).toBe(key);
  });
});

describe("the words of a message left unsent", () => {
  const gaveUp = errorText({
    errCode: 10001,
    errMsg:
      "Network timeout error — the link came back but did not sync in time, so the message was not sent again",
  });
  // What ended the send, whether the line reports a message left unsent in the thread, and the words.
  it.each([
    ["the link came back but did not sync in time", gaveUp, true, "send_no_connection"],
    [
      "the link closed under it",
      errorText({ errCode: 10000, errMsg: "conn has closed" }),
      true,
      "send_no_connection",
    ],
    ["a timeout in other words", "send timeout", true, "send_no_connection"],
    // Other failures on the line (opening a chat, pinning it) keep the core's words.
    ["not a send", gaveUp, false, null],
    ["a refusal that will not change", errorText({ errCode: 1001, errMsg: "ArgsError" }), true, null],
  ])("%s", (_case, line, unsent, key) => {
    expect(sendFailureTextKey(line, unsent)).toBe(key);
  });
});

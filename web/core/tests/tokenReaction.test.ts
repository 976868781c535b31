import { describe, expect, it } from "vitest";
import { ImError } from "../src/connection/errors.ts";
import { tokenErrorReaction } from "../src/connection/tokenReaction.ts";
import { Recorder } from "./helpers/recorder.ts";

describe("token-error reaction", () => {
  it.each([
    [1501, ["OnUserTokenExpired"], 1],
    [1502, ["OnUserTokenInvalid token bad"], 1],
    [1503, ["OnUserTokenInvalid token bad"], 1],
    [1504, ["OnUserTokenInvalid token bad"], 1],
    [1505, ["OnUserTokenInvalid token bad"], 1],
    [1507, ["OnUserTokenInvalid token bad"], 1],
    [1506, ["OnKickedOffline"], 1],
    [500, [], 0],
    [1508, [], 0],
  ])("code %i reports %j once and logs out %i time(s), however often it comes", (code, events, logouts) => {
    const recorder = new Recorder();
    const react = tokenErrorReaction(recorder.listener, recorder.log, () => void (recorder.logouts += 1));
    for (let i = 0; i < 3; i++) react("op", new ImError(code, "token", "bad"));
    expect(recorder.events).toEqual(events);
    expect(recorder.logouts).toBe(logouts);
    if (events.length === 0) expect(recorder.count("OnError callback CodeError")).toBe(3);
  });

  it("only logs an error without a code, and keeps each event to once per login", () => {
    const recorder = new Recorder();
    const react = tokenErrorReaction(recorder.listener, recorder.log, () => void (recorder.logouts += 1));
    react("op", ImError.plain("socket broke"));
    react("op", new ImError(1506, "TokenKickedError"));
    react("op", new ImError(1501, "TokenExpiredError"));
    react("op", new ImError(1506, "TokenKickedError"));
    expect(recorder.count("OnError callback not CodeError")).toBe(1);
    expect(recorder.events).toEqual(["OnKickedOffline", "OnUserTokenExpired"]);
    // A fresh reaction for the next login reports again.
    const next = new Recorder();
    tokenErrorReaction(next.listener, next.log, () => {})("op", new ImError(1506, "TokenKickedError"));
    expect(next.events).toEqual(["OnKickedOffline"]);
  });
});

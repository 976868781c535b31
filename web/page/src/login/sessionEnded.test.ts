import { describe, expect, it } from "vitest";
import { en } from "../i18n/en";
import { fillPlaceholders } from "../i18n/text";
import { reasonDetails, reasonTextKey, type SessionEndedReason } from "./sessionEnded";

const reason = (extra: Partial<SessionEndedReason>): SessionEndedReason => ({
  kind: "signedOut",
  platformName: "",
  model: "",
  appVersion: "",
  ip: "",
  at: 0,
  ...extra,
});

describe("forced sign-out reason", () => {
  it("names the ending device by its known details", () => {
    const text = fillPlaceholders(
      en.session_ended_signed_out,
      reasonDetails(reason({ platformName: "iOS", appVersion: "3.1", ip: "10.0.0.2" })),
    );
    expect(text).toBe("This desktop was signed out from iOS · 3.1 · IP 10.0.0.2.");
  });

  it("explains only the three known kinds", () => {
    expect(reasonTextKey("newPrimary")).toBe("session_ended_new_primary");
    expect(reasonTextKey("primaryGone")).toBe("session_ended_primary_gone");
    expect(fillPlaceholders(en.session_ended_primary_gone, "iOS")).toBe(en.session_ended_primary_gone);
    expect(reasonTextKey("kicked")).toBeNull();
    expect(reasonTextKey("toString")).toBeNull();
  });
});

import { createStore } from "../store/store";
import type { TextKey } from "../i18n/text";

// Why the platform signed the last account out, as the sign-in screen explains it.
export interface SessionEndedReason {
  kind: string;
  platformName: string;
  model: string;
  appVersion: string;
  ip: string;
  at: number;
}

export const sessionEndedStore = createStore<{ reason: SessionEndedReason | null }>({ reason: null });

export function setReason(reason: SessionEndedReason | null): void {
  sessionEndedStore.set({ reason });
}

const REASON_TEXT: Readonly<Record<string, TextKey>> = {
  newPrimary: "session_ended_new_primary",
  primaryGone: "session_ended_primary_gone",
  signedOut: "session_ended_signed_out",
};

export function reasonTextKey(kind: string): TextKey | null {
  return Object.hasOwn(REASON_TEXT, kind) ? REASON_TEXT[kind]! : null;
}

// The non-empty details joined by " · ".
export function reasonDetails(reason: SessionEndedReason): string {
  const parts = [reason.platformName, reason.model, reason.appVersion].filter((part) => part !== "");
  if (reason.ip !== "") parts.push(`IP ${reason.ip}`);
  return parts.join(" · ");
}

import type { SessionParts } from "../login/session";
import { composer } from "./page";

// What the composer adds to every session: the typing state starts over at each sign-in reset.
export function composerSessionParts(base: SessionParts): SessionParts {
  return {
    ...base,
    reset: () => {
      base.reset();
      composer.resetTyping();
    },
  };
}

// Who may act for whom: a caller acts only for itself.
import { ImError } from "./messaging.ts";
import type { Caller } from "./rest.ts";

export function requireSelf(caller: Caller, userID: string): void {
  if (userID !== caller.userID) throw new ImError(1002, "NoPermissionError");
}

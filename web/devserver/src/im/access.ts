// Who may act for whom: a caller acts only for itself.
import { ImError } from "./messaging.ts";
import { str, type Caller } from "./rest.ts";
import type { Json } from "./state.ts";

export function requireSelf(caller: Caller, userID: string): void {
  if (userID !== caller.userID) throw new ImError(1002, "NoPermissionError");
}

/** The user a request acts for: the one the body names under `key`, else the caller (who may act only for itself). */
export function actingFor(caller: Caller, body: Json, key: string): string {
  const userID = str(body, key) || caller.userID;
  requireSelf(caller, userID);
  return userID;
}

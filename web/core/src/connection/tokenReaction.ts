// The reaction to the server's token error codes, installed at each login: each of the three events
// fires at most once per login, and each of them logs the user out.
import type { ImError } from "./errors.ts";
import type { ConnListener, Logger, TokenErrorReaction } from "./events.ts";

export function tokenErrorReaction(
  listener: ConnListener,
  log: Logger,
  // Logs out without sending the 2003 request.
  logout: (operationID: string) => void,
): TokenErrorReaction {
  const fired = new Set<string>();
  const once = (event: string, report: () => void, operationID: string) => {
    if (fired.has(event)) return;
    fired.add(event);
    report();
    logout(operationID);
  };
  return (operationID: string, error: ImError) => {
    if (error.code === undefined) {
      log.warn(operationID, "OnError callback not CodeError", { error: error.text });
      return;
    }
    switch (error.code) {
      case 1501:
        log.info(operationID, "OnUserTokenExpired callback");
        once("expired", () => listener.OnUserTokenExpired(), operationID);
        return;
      case 1502:
      case 1503:
      case 1504:
      case 1505:
      case 1507:
        log.info(operationID, "OnUserTokenInvalid callback");
        once("invalid", () => listener.OnUserTokenInvalid(error.text), operationID);
        return;
      case 1506:
        log.info(operationID, "OnKickedOffline callback");
        once("kicked", () => listener.OnKickedOffline(), operationID);
        return;
      default:
        log.warn(operationID, "OnError callback CodeError", { code: error.code, msg: error.text });
    }
  };
}

// The core bundle's entry: installs `commonEventFunc` and the exports on the page's global object and
// keeps running. The page loads this bundle as its own asset (with the build fingerprint).
import { systemClock } from "../connection/clock.ts";
import type { WebSocketLike } from "../connection/socket.ts";
import { startCore } from "./core.ts";

declare const __IMCORE_DEVELOPMENT__: boolean;
declare const __IMCORE_FINGERPRINT__: string;

const global = globalThis as unknown as Record<string, unknown>;
startCore({
  global,
  clock: systemClock,
  openSocket: (url) => new WebSocket(url) as unknown as WebSocketLike,
  development: __IMCORE_DEVELOPMENT__,
});
global.imcoreFingerprint = __IMCORE_FINGERPRINT__;

import type { ImClient } from "../core/client/imClient";
import { appLog } from "../log/appLog";
import { defaultSessionParts, type SessionParts } from "../login/session";
import {
  selfStore as defaultSelfStore,
  type SelfStore,
  type ConnectState,
  type SyncState,
} from "./selfStore";

const numberOf = (value: unknown) => (typeof value === "number" ? value : Number(value) || 0);

// The connection and sync rows of the core's events (the sync-finished step itself is the session's).
const CONNECT_EVENTS: ReadonlyArray<[string, string, ConnectState]> = [
  ["OnConnecting", "conn: connecting", "connecting"],
  ["OnConnectSuccess", "conn: connected", "connected"],
  ["OnConnectFailed", "conn: FAILED", "failed"],
];
const SYNC_EVENTS: ReadonlyArray<[string, string, SyncState]> = [
  ["OnSyncServerStart", "sync: start", "loading"],
  ["OnSyncServerFinish", "sync: finish", "success"],
  ["OnSyncServerFailed", "sync: FAILED", "failed"],
];

// What the main screen's stores add to every session. The chat screen's stores join here.
export function createPageSessionParts(
  self: SelfStore = defaultSelfStore,
  log: (line: string) => void = appLog,
): SessionParts {
  return {
    ...defaultSessionParts,
    reset: () => self.reset(),
    mergeSelfInfo: (info) => self.mergeSelfInfo(info),
    setConnecting: () => self.setConnectState("connecting"),
    wireEvents(client: ImClient) {
      for (const [event, line, state] of CONNECT_EVENTS) {
        client.on(event, () => {
          log(line);
          self.setConnectState(state);
        });
      }
      for (const [event, line, state] of SYNC_EVENTS) {
        client.on(event, () => {
          log(line);
          self.setSyncState(state);
        });
      }
      client.on("OnSyncServerProgress", (event) => self.setProgress(numberOf(event.data)));
    },
  };
}

import { ipc } from "../ipc/ipc";
import { debugLogStore } from "./debugLog";

// Every page log line: into the in-page ring, and to the native log sink stamped with the UTC time.
// The sink call is not awaited and its failure is ignored; the line stays in the ring.
export function appLog(text: string, now: Date = new Date()): void {
  debugLogStore.add(text);
  ipc.zelquinLogLine(`${now.toISOString()} ${text}`).catch(() => undefined);
}

// The one event channel to the page: each event is one call of the registered callback with the
// record {event, errCode, errMsg, data?, operationID} as a JSON text.
import type { Logger } from "../connection/events.ts";

export type EventCallback = (record: string) => void;

export interface EventRecord {
  event: string;
  errCode: number;
  errMsg: string;
  data?: string;
  operationID: string;
}

export class Emitter {
  private callback: EventCallback | undefined;

  constructor(private readonly log: Logger) {}

  setCallback(callback: EventCallback | undefined): void {
    this.callback = callback;
  }

  /** `data` is passed as the payload text; anything else is written as JSON. */
  emit(event: string, data?: unknown, operationID = "", errCode = 0, errMsg = ""): void {
    const record: EventRecord = { event, errCode, errMsg, operationID };
    if (data !== undefined) record.data = typeof data === "string" ? data : JSON.stringify(data);
    this.log.debug(operationID, "event", { event, data: record.data });
    const callback = this.callback;
    if (!callback) return;
    try {
      callback(JSON.stringify(record));
    } catch (error) {
      this.log.warn(operationID, "event callback failed", { event, error: String(error) });
    }
  }
}

import { asNumber, asRecord, asText } from "../chat/records";
import { createStore } from "../store/store";

// Upload progress of sending media messages, from the core's "OnProgress" {clientMsgID, progress}.
export const uploadProgress = createStore<{ byID: Readonly<Record<string, number>> }>({ byID: {} });

export function recordUploadProgress(data: unknown): void {
  const record = asRecord(data);
  const id = asText(record?.clientMsgID);
  if (id === "") return;
  const progress = Math.max(0, Math.min(100, Math.round(asNumber(record?.progress))));
  if (uploadProgress.get().byID[id] === progress) return;
  uploadProgress.set({ byID: { ...uploadProgress.get().byID, [id]: progress } });
}

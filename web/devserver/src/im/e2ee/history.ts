// The directory's device transfers and chat backups. A transfer is uploaded in chunks by one device
// of an account and downloaded by another of the same account; a backup is one sealed blob per account.
import { bool, num, requireArg, str, type Rest } from "../rest.ts";
import { mapOf, type Json } from "../state.ts";

interface Transfer {
  total: number;
  senderPubKey: string;
  chunks: Map<number, Buffer>;
}

interface Backup {
  blob: string;
  keyID: string;
  updatedAt: number;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function bytesArg(body: Json, key: string): string {
  const value = str(body, key);
  requireArg(BASE64.test(value), `${key} must be base64`);
  return value;
}

export class E2eeHistory {
  // user id → session id → transfer: a session is only ever seen by the account that uploaded it.
  private readonly transfers = new Map<string, Map<string, Transfer>>();
  private readonly backups = new Map<string, Backup>();

  constructor(private readonly now: () => number = Date.now) {}

  install(rest: Rest): void {
    rest.on("/e2ee/transfer/upload", (caller, body) => {
      const sessionID = str(body, "sessionID");
      const index = num(body, "chunkIndex");
      const total = num(body, "totalChunks");
      requireArg(sessionID !== "", "sessionID is empty");
      requireArg(Number.isInteger(total) && total > 0, "totalChunks must be above 0");
      requireArg(Number.isInteger(index) && index >= 0 && index < total, "chunkIndex out of range");
      const senderPubKey = bytesArg(body, "senderPubKey");
      const data = Buffer.from(bytesArg(body, "data"), "base64");
      const sessions = mapOf(this.transfers, caller.userID);
      let transfer = sessions.get(sessionID);
      if (!transfer || transfer.total !== total || transfer.senderPubKey !== senderPubKey) {
        // A new upload (or one restarted with another shape) starts over.
        transfer = { total, senderPubKey, chunks: new Map() };
        sessions.set(sessionID, transfer);
      }
      transfer.chunks.set(index, data);
      return {};
    });

    rest.on("/e2ee/transfer/download", (caller, body) => {
      const sessionID = str(body, "sessionID");
      requireArg(sessionID !== "", "sessionID is empty");
      const sessions = mapOf(this.transfers, caller.userID);
      if (bool(body, "delete")) {
        sessions.delete(sessionID);
        return {};
      }
      const transfer = sessions.get(sessionID);
      if (!transfer) return { ready: false };
      const received = transfer.chunks.size;
      if (received < transfer.total)
        return { ready: false, received, total: transfer.total, senderPubKey: transfer.senderPubKey };
      const parts = Array.from({ length: transfer.total }, (_, index) => transfer.chunks.get(index)!);
      return {
        ready: true,
        received,
        total: transfer.total,
        senderPubKey: transfer.senderPubKey,
        data: Buffer.concat(parts).toString("base64"),
      };
    });

    rest.on("/e2ee/backup/put", (caller, body) => {
      const blob = bytesArg(body, "blob");
      requireArg(blob !== "", "blob is empty");
      this.backups.set(caller.userID, { blob, keyID: str(body, "keyID"), updatedAt: this.now() });
      return {};
    });

    rest.on("/e2ee/backup/get", (caller) => {
      const backup = this.backups.get(caller.userID);
      return backup ? { exists: true, ...backup } : { exists: false };
    });

    rest.on("/e2ee/backup/delete", (caller) => {
      this.backups.delete(caller.userID);
      return {};
    });
  }
}

// Opening a chat backup: nonce ‖ AES-256-GCM ciphertext with tag, the recovery key used as the key.
import { openSealed, type Bytes } from "./sealing.ts";

export const WRONG_KEY_OR_CORRUPT = "wrong key or corrupt backup";
export const BAD_RECOVERY_KEY = "bad recovery key";
export const BACKUP_TOO_SHORT = "backup blob too short";

/** The backup's plaintext; throws on a short blob, a key that is not 32 bytes or a failed tag. */
export function OpenBackup(key: Uint8Array, blob: Uint8Array): Promise<Bytes> {
  return openSealed(key, blob, BACKUP_TOO_SHORT);
}

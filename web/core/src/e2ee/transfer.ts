// Receiving a device transfer: this device makes a one-off X25519 pair and a session id, another
// device of the account uploads the history sealed to it, and this device opens it here.
import type { Context } from "../connection/context.ts";
import { fail, ImError, ok, type Result } from "../connection/errors.ts";
import { bytesToHex } from "../util/hex.ts";
import {
  copy,
  hkdfSha256,
  KEY_BYTES,
  messageOf,
  NONCE_BYTES,
  newKeyPair,
  openSealed,
  type Bytes,
  type KeyPair,
  type KeyPairFactory,
} from "./sealing.ts";

/** HKDF info of the transfer key: fixed, 31 ASCII bytes, the same on every device. */
export const TRANSFER_KEY_LABEL = "zelquin-e2ee-device-transfer-v1";

export const NO_PENDING_TRANSFER = "no pending transfer for this session";
export const TRANSFER_TOO_SHORT = "transfer blob too short";

/** The directory's answer to a transfer download, byte fields decoded. */
export interface TransferDownload {
  ready: boolean;
  senderPubKey: Uint8Array;
  data: Uint8Array;
}

export interface TransferDirectory {
  downloadTransfer(ctx: Context, sessionID: string, drop: boolean): Promise<Result<TransferDownload>>;
}

interface PendingTransfer {
  sessionID: string;
  keypair: KeyPair;
}

export type TransferReceipt = { ready: false } | { ready: true; plaintext: Bytes };

const encoder = new TextEncoder();

/** Both sides' key: the salt is the two public keys, the smaller first, so either side gets the same. */
export async function deriveTransferKey(own: KeyPair, peerPublicKey: Uint8Array): Promise<Bytes> {
  const secret = await own.sharedSecret(peerPublicKey);
  const [first, second] =
    compareBytes(own.publicKey, peerPublicKey) <= 0
      ? [own.publicKey, peerPublicKey]
      : [peerPublicKey, own.publicKey];
  const salt = new Uint8Array(first.length + second.length);
  salt.set(first);
  salt.set(second, first.length);
  return hkdfSha256(secret, salt, encoder.encode(TRANSFER_KEY_LABEL), KEY_BYTES);
}

export async function DecryptTransfer(
  own: KeyPair,
  peerPublicKey: Uint8Array,
  blob: Uint8Array,
): Promise<Bytes> {
  if (blob.length < NONCE_BYTES) throw new Error(TRANSFER_TOO_SHORT);
  return openSealed(await deriveTransferKey(own, peerPublicKey), blob, TRANSFER_TOO_SHORT);
}

function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const length = Math.min(a.length, b.length);
  for (let index = 0; index < length; index++) if (a[index] !== b[index]) return a[index]! - b[index]!;
  return a.length - b.length;
}

/**
 * The manager's one pending transfer. It is read and replaced only in synchronous steps on the script
 * thread, so no request ever runs while it is held, and a second prepare replaces the first.
 */
export class Transfers {
  private pending: PendingTransfer | undefined;

  constructor(
    private readonly directory: TransferDirectory,
    private readonly newPair: KeyPairFactory = newKeyPair,
  ) {}

  async PrepareTransfer(): Promise<Result<{ sessionID: string; publicKey: Bytes }>> {
    try {
      const keypair = await this.newPair();
      const sessionID = bytesToHex(globalThis.crypto.getRandomValues(new Uint8Array(16)));
      this.pending = { sessionID, keypair };
      return ok({ sessionID, publicKey: copy(keypair.publicKey) });
    } catch (thrown) {
      return fail(ImError.plain(messageOf(thrown)));
    }
  }

  async ReceiveTransferBlob(ctx: Context, sessionID: string): Promise<Result<TransferReceipt>> {
    const pending = this.pending;
    if (!pending || pending.sessionID !== sessionID) return fail(ImError.plain(NO_PENDING_TRANSFER));
    const download = await this.directory.downloadTransfer(ctx, sessionID, false);
    if (!download.ok) return download;
    if (!download.value.ready) return ok({ ready: false });
    try {
      const plaintext = await DecryptTransfer(
        pending.keypair,
        download.value.senderPubKey,
        download.value.data,
      );
      return ok({ ready: true, plaintext });
    } catch (thrown) {
      return fail(ImError.plain(messageOf(thrown)));
    }
  }

  /** Forgets the transfer and asks the server to drop the session; its answer is not read. */
  async ClearTransfer(ctx: Context, sessionID: string): Promise<void> {
    if (this.pending?.sessionID === sessionID) this.pending = undefined;
    await this.directory.downloadTransfer(ctx, sessionID, true);
  }
}

// Receiving a device transfer: this device makes a one-off X25519 pair and a session id, another
// device of the account uploads the history sealed to it, and this device opens it here.
import type { Mutex } from "../connection/channel.ts";
import type { Context } from "../connection/context.ts";
import { fail, ImError, ok, type Result } from "../connection/errors.ts";
import { bytesToHex } from "../util/hex.ts";
import { compareBytes } from "./conversations.ts";
import type { directory } from "./directory.ts";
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

/** The pending transfer (at most one): the session id handed out and the key pair behind it. */
export interface PendingTransfer {
  sessionID: string;
  keypair: KeyPair;
}

/**
 * Where the pending transfer lives (the manager): `transferMu` guards `pending` and is held only to
 * read or replace it, never across a directory request.
 */
export interface TransferHolder {
  transferMu: Mutex;
  pending: PendingTransfer | undefined;
  dir: Pick<directory, "downloadTransfer">;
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

/** A new key pair and session id become the pending transfer, replacing any earlier one. */
export async function PrepareTransfer(
  holder: TransferHolder,
  newPair: KeyPairFactory = newKeyPair,
): Promise<Result<{ sessionID: string; publicKey: Bytes }>> {
  let pending: PendingTransfer;
  try {
    pending = {
      keypair: await newPair(),
      sessionID: bytesToHex(globalThis.crypto.getRandomValues(new Uint8Array(16))),
    };
  } catch (thrown) {
    return fail(ImError.plain(messageOf(thrown)));
  }
  const release = await holder.transferMu.lock();
  holder.pending = pending;
  release();
  return ok({ sessionID: pending.sessionID, publicKey: copy(pending.keypair.publicKey) });
}

/** Downloads and opens the transfer of the pending session; not ready keeps it pending. */
export async function ReceiveTransferBlob(
  holder: TransferHolder,
  ctx: Context,
  sessionID: string,
): Promise<Result<TransferReceipt>> {
  const release = await holder.transferMu.lock();
  const pending = holder.pending;
  release();
  if (!pending || pending.sessionID !== sessionID) return fail(ImError.plain(NO_PENDING_TRANSFER));
  const download = await holder.dir.downloadTransfer(ctx, { sessionID });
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
export async function ClearTransfer(holder: TransferHolder, ctx: Context, sessionID: string): Promise<void> {
  const release = await holder.transferMu.lock();
  if (holder.pending?.sessionID === sessionID) holder.pending = undefined;
  release();
  await holder.dir.downloadTransfer(ctx, { sessionID, delete: true });
}

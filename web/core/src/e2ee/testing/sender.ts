// The sending side, which this client never is: tests and test tools seal transfers and backups
// the way another device of the account does.
import { KEY_BYTES, NONCE_BYTES, copy, type Bytes, type KeyPair } from "../sealing.ts";
import { deriveTransferKey } from "../transfer.ts";

/** nonce ‖ AES-256-GCM(key, plain) with its tag, no additional data. */
export async function sealWith(key: Uint8Array, plain: Uint8Array): Promise<Bytes> {
  if (key.length !== KEY_BYTES) throw new Error("a 32-byte key is needed");
  const aes = await crypto.subtle.importKey("raw", copy(key), "AES-GCM", false, ["encrypt"]);
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const sealed = new Uint8Array(
    await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce }, aes, copy(plain)),
  );
  const out = new Uint8Array(NONCE_BYTES + sealed.length);
  out.set(nonce);
  out.set(sealed, NONCE_BYTES);
  return out;
}

/** A transfer blob from `sender` to the receiver's public key. */
export async function sealFor(
  sender: KeyPair,
  receiverPublicKey: Uint8Array,
  plain: Uint8Array,
): Promise<Bytes> {
  return sealWith(await deriveTransferKey(sender, receiverPublicKey), plain);
}

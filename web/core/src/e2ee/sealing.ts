// The primitives behind device transfers and chat backups: X25519 (the webview's Web Crypto where it
// has the curve, else @noble/curves), HKDF-SHA256 and AES-256-GCM with a 12-byte nonce in front.
import { x25519 } from "@noble/curves/ed25519.js";

export const NONCE_BYTES = 12;
export const KEY_BYTES = 32;

export type Bytes = Uint8Array<ArrayBuffer>;

const subtle = () => globalThis.crypto.subtle;

/** One key pair; the private half stays opaque to callers. */
export interface KeyPair {
  publicKey: Bytes;
  sharedSecret(peerPublicKey: Uint8Array): Promise<Bytes>;
}

export type KeyPairFactory = () => Promise<KeyPair>;

async function webCryptoPair(): Promise<KeyPair> {
  const pair = (await subtle().generateKey({ name: "X25519" }, false, ["deriveBits"])) as CryptoKeyPair;
  const publicKey = new Uint8Array(await subtle().exportKey("raw", pair.publicKey));
  return {
    publicKey,
    async sharedSecret(peer) {
      const imported = await subtle().importKey("raw", copy(peer), { name: "X25519" }, false, []);
      const bits = await subtle().deriveBits({ name: "X25519", public: imported }, pair.privateKey, 256);
      return new Uint8Array(bits);
    },
  };
}

export async function noblePair(): Promise<KeyPair> {
  const { secretKey, publicKey } = x25519.keygen();
  return {
    publicKey: copy(publicKey),
    async sharedSecret(peer) {
      if (peer.length !== KEY_BYTES) throw new Error(`bad X25519 public key length ${peer.length}`);
      return copy(x25519.getSharedSecret(secretKey, peer));
    },
  };
}

let webCryptoWorks: Promise<boolean> | undefined;

/** An X25519 pair from Web Crypto when this webview offers the curve, else from @noble/curves. */
export const newKeyPair: KeyPairFactory = async () => {
  webCryptoWorks ??= webCryptoPair().then(
    () => true,
    () => false,
  );
  return (await webCryptoWorks) ? webCryptoPair() : noblePair();
};

export async function hkdfSha256(secret: Bytes, salt: Bytes, info: Bytes, length: number): Promise<Bytes> {
  const key = await subtle().importKey("raw", secret, "HKDF", false, ["deriveBits"]);
  const bits = await subtle().deriveBits({ name: "HKDF", hash: "SHA-256", salt, info }, key, length * 8);
  return new Uint8Array(bits);
}

/**
 * Opens nonce ‖ ciphertext ‖ tag under a 32-byte AES-256-GCM key with no additional data. Only a
 * 32-byte key is taken: Web Crypto would quietly read 16 or 24 bytes as AES-128/192.
 */
export async function openSealed(key: Uint8Array, blob: Uint8Array, tooShort: string): Promise<Bytes> {
  if (blob.length < NONCE_BYTES) throw new Error(tooShort);
  if (key.length !== KEY_BYTES) throw new Error(`crypto/aes: invalid key size ${key.length}`);
  const aes = await subtle().importKey("raw", copy(key), "AES-GCM", false, ["decrypt"]);
  const plain = await subtle().decrypt(
    { name: "AES-GCM", iv: copy(blob.subarray(0, NONCE_BYTES)) },
    aes,
    copy(blob.subarray(NONCE_BYTES)),
  );
  return new Uint8Array(plain);
}

export function copy(bytes: Uint8Array): Bytes {
  return new Uint8Array(bytes);
}

/** The thrown value's message, as the error text handed on. */
export const messageOf = (thrown: unknown): string =>
  thrown instanceof Error ? thrown.message || thrown.name : String(thrown);

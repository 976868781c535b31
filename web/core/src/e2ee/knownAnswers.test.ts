// Values other clients must match byte for byte, written out here rather than taken from the code.
import { x25519 } from "@noble/curves/ed25519.js";
import { describe, expect, it } from "vitest";
import { bytesToHex } from "../util/hex.ts";
import { LEGACY_HINT } from "./envelope.ts";
import { lockedContent } from "./placeholders.ts";
import { copy, type KeyPair } from "./sealing.ts";
import { deriveTransferKey } from "./transfer.ts";

// The X25519 pairs of RFC 7748, section 6.1.
const ALICE = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const BOB = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const pair = (secretHex: string): KeyPair => {
  const secret = Uint8Array.from(secretHex.match(/../g) ?? [], (byte) => parseInt(byte, 16));
  return {
    publicKey: copy(x25519.getPublicKey(secret)),
    sharedSecret: async (peer) => copy(x25519.getSharedSecret(secret, peer)),
  };
};

describe("known answers", () => {
  it("the transfer key salts with the smaller public key first, whichever side derives it", async () => {
    const alice = pair(ALICE);
    const bob = pair(BOB);
    // HKDF-SHA256(shared, salt = alice.pub ‖ bob.pub (0x85… < 0xde…), "zelquin-e2ee-device-transfer-v1").
    const expected = "53007652a6e3ac59382fe62ad864291f657e73db35de2ecda2bc749685104961";
    expect(bytesToHex(await deriveTransferKey(alice, bob.publicKey))).toBe(expected);
    expect(bytesToHex(await deriveTransferKey(bob, alice.publicKey))).toBe(expected);
  });

  const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
  it.each([
    [
      "the envelope hint",
      LEGACY_HINT,
      "对方使用了加密版本\uff0c请升级后查看 (Sender used an encrypted version \u2014 update Zelquin to read this)",
    ],
    [
      "the resend lock",
      text(lockedContent("resend")),
      '{"content":"🔒 已请求发送者重新发送 (Asked the sender to send it again)","zqLock":"resend"}',
    ],
    [
      "the unavailable lock",
      text(lockedContent("unavailable")),
      '{"content":"🔒 此消息无法在本设备解密 (Cannot be opened on this device)","zqLock":"unavailable"}',
    ],
  ])("%s", (_name, actual, expected) => {
    expect(actual).toBe(expected);
  });
});

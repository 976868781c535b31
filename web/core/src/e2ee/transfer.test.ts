import { describe, expect, it } from "vitest";
import { Context } from "../connection/context.ts";
import { ImError, ok, fail, type Result } from "../connection/errors.ts";
import { OpenBackup } from "./backup.ts";
import { newKeyPair, noblePair, type KeyPair } from "./sealing.ts";
import { sealFor, sealWith } from "./testing/sender.ts";
import { Mutex } from "../connection/channel.ts";
import {
  ClearTransfer,
  DecryptTransfer,
  deriveTransferKey,
  NO_PENDING_TRANSFER,
  PrepareTransfer,
  ReceiveTransferBlob,
  TRANSFER_KEY_LABEL,
  TRANSFER_TOO_SHORT,
  type TransferHolder,
} from "./transfer.ts";
import type { TransferDownload } from "./directory.ts";

const ctx = Context.background("op");
const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);

const notReady = ok({
  ready: false,
  received: 0,
  total: 0,
  senderPubKey: new Uint8Array(),
  data: new Uint8Array(),
});

// A manager's transfer side whose directory answers downloads from a queue and records every request.
function holder(answers: Result<TransferDownload>[]) {
  const requests: { sessionID: string; delete?: boolean }[] = [];
  const held: TransferHolder & { requests: typeof requests } = {
    transferMu: new Mutex(),
    pending: undefined,
    requests,
    dir: {
      downloadTransfer: async (_ctx, req) => {
        requests.push(req);
        return req.delete ? notReady : answers.shift()!;
      },
    },
  };
  return held;
}

const ready = (sender: KeyPair, data: Uint8Array): Result<TransferDownload> =>
  ok({ ready: true, received: 1, total: 1, senderPubKey: sender.publicKey, data });

describe("transfer key", () => {
  it("has a 31-byte label", () => expect(new TextEncoder().encode(TRANSFER_KEY_LABEL).length).toBe(31));

  it("is the same on both sides whichever public key sorts first, across both X25519 sources", async () => {
    const orders = new Set<boolean>();
    for (let round = 0; round < 64 && orders.size < 2; round++) {
      const a = await newKeyPair();
      const b = await noblePair();
      const [fromA, fromB] = await Promise.all([
        deriveTransferKey(a, b.publicKey),
        deriveTransferKey(b, a.publicKey),
      ]);
      expect(fromA).toEqual(fromB);
      expect(fromA.length).toBe(32);
      orders.add(a.publicKey[0]! < b.publicKey[0]!);
    }
    expect(orders.size).toBe(2);
  });

  it.each([
    ["a 31-byte key", new Uint8Array(31)],
    ["the all-zero (low order) point", new Uint8Array(32)],
  ])("refuses %s as the peer's key", async (_, peer) => {
    for (const own of [await newKeyPair(), await noblePair()])
      await expect(deriveTransferKey(own, peer)).rejects.toThrow();
  });
});

describe("receiving a transfer", () => {
  it("opens the blob sealed to the prepared key, once ready, for the latest session only", async () => {
    const sender = await noblePair();
    const answers: Result<TransferDownload>[] = [];
    const manager = holder(answers);
    const first = await PrepareTransfer(manager);
    const second = await PrepareTransfer(manager);
    if (!first.ok || !second.ok) throw new Error("prepare failed");
    expect(second.value.sessionID).toMatch(/^[0-9a-f]{32}$/);
    expect(second.value.sessionID).not.toBe(first.value.sessionID);

    // The first session was replaced: asking for it fails without a request.
    const noPending = fail(ImError.plain(NO_PENDING_TRANSFER));
    expect(await ReceiveTransferBlob(manager, ctx, first.value.sessionID)).toEqual(noPending);
    expect(manager.requests).toEqual([]);

    const blob = await sealFor(sender, second.value.publicKey, new TextEncoder().encode("history"));
    answers.push(notReady, ready(sender, blob));
    expect(await ReceiveTransferBlob(manager, ctx, second.value.sessionID)).toEqual(ok({ ready: false }));
    const opened = await ReceiveTransferBlob(manager, ctx, second.value.sessionID);
    expect(opened.ok && opened.value.ready && text(opened.value.plaintext)).toBe("history");

    await ClearTransfer(manager, ctx, second.value.sessionID);
    expect(manager.requests.at(-1)).toEqual({ sessionID: second.value.sessionID, delete: true });
    expect(await ReceiveTransferBlob(manager, ctx, second.value.sessionID)).toEqual(noPending);
  });

  it.each([
    ["a changed nonce", (blob: Uint8Array) => blob.map((byte, index) => (index === 0 ? byte ^ 1 : byte))],
    [
      "a changed tag",
      (blob: Uint8Array) => blob.map((byte, index) => (index === blob.length - 1 ? byte ^ 1 : byte)),
    ],
    ["a blob shorter than a nonce", () => new Uint8Array(11)],
  ])("fails on %s and keeps the transfer pending", async (_, tamper) => {
    const sender = await noblePair();
    const answers: Result<TransferDownload>[] = [];
    const manager = holder(answers);
    const prepared = await PrepareTransfer(manager);
    if (!prepared.ok) throw new Error("prepare failed");
    const blob = await sealFor(sender, prepared.value.publicKey, new TextEncoder().encode("history"));
    answers.push(ready(sender, tamper(blob)), ready(sender, blob));
    const failed = await ReceiveTransferBlob(manager, ctx, prepared.value.sessionID);
    expect(failed.ok).toBe(false);
    const again = await ReceiveTransferBlob(manager, ctx, prepared.value.sessionID);
    expect(again.ok && again.value.ready && text(again.value.plaintext)).toBe("history");
  });

  it("says the blob is too short before deriving anything", async () => {
    const own = await noblePair();
    await expect(DecryptTransfer(own, new Uint8Array(31), new Uint8Array(5))).rejects.toThrow(
      TRANSFER_TOO_SHORT,
    );
  });
});

describe("opening a backup", () => {
  it.each([
    ["the right 32-byte key", 32, true],
    ["a 16-byte key (never read as AES-128)", 16, false],
    ["a 24-byte key", 24, false],
  ])("with %s", async (_, length, opens) => {
    const key = crypto.getRandomValues(new Uint8Array(32));
    const blob = await sealWith(key, new TextEncoder().encode("backup"));
    const tried = key.subarray(0, length);
    if (opens) expect(text(await OpenBackup(tried, blob))).toBe("backup");
    else await expect(OpenBackup(tried, blob)).rejects.toThrow();
  });
});

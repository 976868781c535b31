// Device registration and the key-package stock: `reconcile` runs at the service loop's start, at
// every tick, and again when either was left without an answer (the link back, or the back-off).
// Registration happens once per manager; key packages are topped up on every run.
import type { Context } from "../connection/context.ts";
import { ImError } from "../connection/errors.ts";
import { unframeList } from "./frames.ts";
import type { Manager } from "./manager.ts";
import { RETIRED_TEXT } from "./manager.ts";

/** The ordered key-group protocol this device speaks. */
export const REGISTER_PROTOCOL = 2;
export const KEY_PACKAGE_FLOOR = 20;
export const KEY_PACKAGE_BATCH = 100;

const isRetired = (error: ImError | undefined) => error?.text === RETIRED_TEXT && error.code === undefined;

/** Registration, then key packages; answers only the retirement error, logging every other failure. */
export async function reconcile(manager: Manager, ctx: Context): Promise<ImError | undefined> {
  const { log, hostlog } = manager.deps;
  const registered = await ensureRegistered(manager, ctx);
  if (registered) {
    if (isRetired(registered)) return registered;
    log.warn(ctx.operationID, "e2ee device registration failed, will retry", { error: registered.text });
    hostlog("e2ee device registration FAILED: %v", registered.text);
    manager.missed(registered);
    return undefined;
  }
  const stocked = await ensureKeyPackages(manager, ctx);
  manager.stockOwed = stocked !== undefined;
  if (stocked) {
    log.warn(ctx.operationID, "e2ee key package replenish failed, will retry", { error: stocked.text });
    hostlog("e2ee key package replenish FAILED: %v", stocked.text);
    manager.missed(stocked);
  }
  return undefined;
}

export async function ensureRegistered(manager: Manager, ctx: Context): Promise<ImError | undefined> {
  if (manager.registered) return undefined;
  const credential = await manager.engine.CreateCredential(manager.userID, manager.deviceID);
  if (!credential.ok) {
    if (credential.error.text.includes("credential exists for a different identity"))
      return manager.retire(credential.error);
    return credential.error;
  }
  const items = unframeList(credential.value);
  if (!items.ok || items.value.length !== 2) return ImError.plain("e2ee: malformed credential public blob");
  const [mlsCredential, signatureKey] = items.value as [Uint8Array, Uint8Array];
  const sent = await manager.dir.registerDevice(ctx, {
    deviceID: manager.deviceID,
    credential: mlsCredential,
    signatureKey,
    protocol: REGISTER_PROTOCOL,
  });
  if (!sent.ok) {
    if (sent.error.text.includes("device revoked")) return manager.retire(sent.error);
    return sent.error;
  }
  manager.registered = true;
  manager.ready.close();
  return undefined;
}

export async function ensureKeyPackages(manager: Manager, ctx: Context): Promise<ImError | undefined> {
  const count = await manager.dir.countKeyPackages(ctx, { deviceID: manager.deviceID });
  if (!count.ok) return count.error;
  if (count.value >= KEY_PACKAGE_FLOOR) return undefined;
  const fresh = await manager.engine.GenerateKeyPackages(KEY_PACKAGE_BATCH);
  if (!fresh.ok) return fresh.error;
  const last = await manager.engine.GenerateKeyPackages(1);
  if (!last.ok) return last.error;
  const lastResort = last.value[0];
  if (!lastResort) return ImError.plain("e2ee: engine gave no last-resort key package");
  const published = await manager.dir.publishKeyPackages(ctx, {
    deviceID: manager.deviceID,
    keyPackages: fresh.value,
    lastResort,
  });
  return published.ok ? undefined : published.error;
}

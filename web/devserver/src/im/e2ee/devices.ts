// The end-to-end directory's devices and key packages, as the IM server keeps them: every route that
// changes something acts only for the caller's own user and devices (any user's device list can be
// read); a device registers with a credential whose identity is its user id ":" device id, and a
// revoked device id never registers again.
import { credentialIdentity } from "../../../../core/src/e2ee/frames.ts";
import { ImError } from "../messaging.ts";
import { bool, num, requireArg, str, strs, type Caller, type Rest } from "../rest.ts";
import type { Json } from "../state.ts";

export interface DeviceRecord {
  deviceID: string;
  credential: string; // base64, as sent
  signatureKey: string;
  walletSig: string;
  protocol: number;
  registeredAt: number;
  primary: boolean;
  meta: { model: string; osVersion: string; appVersion: string; platform: number; lastSeenAt: number };
  keyPackages: string[];
  lastResort: string;
  // How many publish requests the device sent (for tests).
  publishes: number;
}

export const ErrDeviceRevoked = 1801;
export const DEFAULT_INACTIVE_REVOKE_DAYS = 180;
const DEVICE_ID = /^[A-Za-z0-9_-]{1,128}$/;

const bytesOf = (text: string) => new Uint8Array(Buffer.from(text, "base64"));

export class E2eeDevices {
  private readonly users = new Map<string, Map<string, DeviceRecord>>();
  private readonly revoked = new Map<string, Set<string>>();
  readonly inactiveRevokeDays = new Map<string, number>();
  /** Told of every revocation (the key groups' heads now list those devices to remove). */
  onRevoked: (userID: string, deviceIDs: string[]) => void = () => {};

  constructor(private readonly now: () => number = Date.now) {}

  devicesOf(userID: string): Map<string, DeviceRecord> {
    let devices = this.users.get(userID);
    if (!devices) this.users.set(userID, (devices = new Map()));
    return devices;
  }

  private own(caller: Caller, deviceID: string): DeviceRecord {
    const device = this.devicesOf(caller.userID).get(deviceID);
    if (!device) throw new ImError(1004, "RecordNotFoundError: device not registered for this user");
    return device;
  }

  /** Makes a device (added when unknown) the user's one primary: the phone, which is not simulated further. */
  setPrimary(userID: string, deviceID: string, meta: DeviceRecord["meta"]): void {
    const devices = this.devicesOf(userID);
    for (const device of devices.values()) device.primary = false;
    const known = devices.get(deviceID);
    devices.set(deviceID, {
      deviceID,
      credential: known?.credential ?? "",
      signatureKey: known?.signatureKey ?? "",
      walletSig: known?.walletSig ?? "",
      protocol: known?.protocol ?? 0,
      registeredAt: known?.registeredAt ?? this.now(),
      primary: true,
      meta,
      keyPackages: known?.keyPackages ?? [],
      lastResort: known?.lastResort ?? "",
      publishes: known?.publishes ?? 0,
    });
  }

  register(caller: Caller, body: Json): void {
    const deviceID = str(body, "deviceID");
    requireArg(DEVICE_ID.test(deviceID), "deviceID");
    if (this.revoked.get(caller.userID)?.has(deviceID)) throw new ImError(ErrDeviceRevoked, "device revoked");
    const credential = str(body, "credential");
    const identity = credentialIdentity(bytesOf(credential));
    requireArg(identity === `${caller.userID}:${deviceID}`, "credential identity is not the caller's device");
    requireArg(str(body, "signatureKey") !== "", "signatureKey");
    const devices = this.devicesOf(caller.userID);
    const known = devices.get(deviceID);
    devices.set(deviceID, {
      deviceID,
      credential,
      signatureKey: str(body, "signatureKey"),
      walletSig: str(body, "walletSig"),
      protocol: num(body, "protocol"),
      registeredAt: known?.registeredAt ?? this.now(),
      primary: known?.primary ?? false,
      meta: known?.meta ?? {
        model: "",
        osVersion: "",
        appVersion: "",
        platform: caller.platformID,
        lastSeenAt: 0,
      },
      keyPackages: known?.keyPackages ?? [],
      lastResort: known?.lastResort ?? "",
      publishes: known?.publishes ?? 0,
    });
  }

  /** Marks device ids revoked without their having registered (control route for tests). */
  markRevoked(userID: string, deviceIDs: string[]): void {
    let revoked = this.revoked.get(userID);
    if (!revoked) this.revoked.set(userID, (revoked = new Set()));
    for (const deviceID of deviceIDs) {
      revoked.add(deviceID);
      this.devicesOf(userID).delete(deviceID);
    }
    this.onRevoked(userID, deviceIDs);
  }

  revoke(caller: Caller, body: Json): void {
    const userID = str(body, "userID") || caller.userID;
    if (userID !== caller.userID) throw new ImError(1002, "NoPermissionError: not your device");
    const deviceID = str(body, "deviceID");
    requireArg(deviceID !== "", "deviceID");
    const byDeviceID = str(body, "byDeviceID");
    if (byDeviceID) this.own(caller, byDeviceID);
    this.own(caller, deviceID);
    this.markRevoked(userID, [deviceID]);
  }

  install(rest: Rest): void {
    rest.on("/e2ee/device/register", (caller, body) => this.register(caller, body));
    rest.on("/e2ee/device/revoke", (caller, body) => this.revoke(caller, body));
    // Any user's registered devices: the public halves every member checks a key group's leaves against.
    rest.on("/e2ee/device/list", (caller, body) => {
      const userID = str(body, "userID") || caller.userID;
      return {
        devices: [...this.devicesOf(userID).values()].map((device) => ({
          deviceID: device.deviceID,
          credential: device.credential,
          signatureKey: device.signatureKey,
          walletSig: device.walletSig,
          registeredAt: device.registeredAt,
          primary: device.primary,
        })),
      };
    });
    rest.on("/e2ee/device/meta", (caller, body) => {
      const device = this.own(caller, str(body, "deviceID"));
      device.meta = {
        model: str(body, "model"),
        osVersion: str(body, "osVersion"),
        appVersion: str(body, "appVersion"),
        platform: caller.platformID,
        lastSeenAt: this.now(),
      };
      device.primary = bool(body, "primary") && device.primary;
    });
    rest.on("/e2ee/device/mine", (caller) => ({
      devices: [...this.devicesOf(caller.userID).values()].map((device) => ({
        deviceID: device.deviceID,
        platform: device.meta.platform,
        model: device.meta.model,
        osVersion: device.meta.osVersion,
        appVersion: device.meta.appVersion,
        registeredAt: device.registeredAt,
        lastSeenAt: device.meta.lastSeenAt,
        online: false,
        primary: device.primary,
      })),
      inactiveRevokeDays: this.inactiveRevokeDays.get(caller.userID) ?? DEFAULT_INACTIVE_REVOKE_DAYS,
    }));
    rest.on("/e2ee/settings/set", (caller, body) => {
      const days = num(body, "inactiveRevokeDays");
      requireArg(Number.isInteger(days) && days > 0, "inactiveRevokeDays");
      this.inactiveRevokeDays.set(caller.userID, days);
    });
    rest.on("/e2ee/key_packages/publish", (caller, body) => {
      const device = this.own(caller, str(body, "deviceID"));
      device.keyPackages.push(...strs(body, "keyPackages").filter((kp) => kp !== ""));
      if (str(body, "lastResort")) device.lastResort = str(body, "lastResort");
      device.publishes += 1;
    });
    // The last-resort package is not counted: it is never used up.
    rest.on("/e2ee/key_packages/count", (caller, body) => ({
      count: this.own(caller, str(body, "deviceID")).keyPackages.length,
    }));
    rest.on("/e2ee/key_packages/consume", (_caller, body) => {
      const wanted: Array<[string, DeviceRecord]> = [];
      for (const userID of strs(body, "userIDs"))
        for (const device of this.devicesOf(userID).values()) wanted.push([userID, device]);
      const named = Array.isArray(body.devices) ? (body.devices as Json[]) : [];
      for (const member of named) {
        const userID = str(member, "userID");
        const device = this.users.get(userID)?.get(str(member, "deviceID"));
        if (device) wanted.push([userID, device]);
      }
      const keyPackages: Record<string, Json[]> = Object.create(null) as Record<string, Json[]>;
      const handed = new Set<DeviceRecord>();
      for (const [userID, device] of wanted) {
        if (handed.has(device)) continue;
        handed.add(device);
        const fresh = device.keyPackages.shift();
        const keyPackage = fresh ?? device.lastResort;
        if (!keyPackage) continue;
        (keyPackages[userID] ??= []).push({
          deviceID: device.deviceID,
          keyPackage,
          lastResort: fresh === undefined,
        });
      }
      return { keyPackages };
    });
  }
}

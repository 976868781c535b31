// The account's linked devices as the IM server lists them, their order and sections, what each row
// says, and the inactivity setting.
import { asText, readNumber } from "../chat/records";
import { errorText } from "../errorText";
import type { TextKey } from "../i18n/text";
import { platformName } from "../login/device";

export interface LinkedDevice {
  deviceID: string;
  platform: number;
  model: string;
  osVersion: string;
  appVersion: string;
  registeredAt: number;
  lastSeenAt: number;
  online: boolean;
  primary: boolean;
}

export const INACTIVE_CHOICES = [7, 30, 90, 180, 365] as const;
export const DEFAULT_INACTIVE_DAYS = 180;

export interface DeviceList {
  devices: LinkedDevice[];
  inactiveRevokeDays: number;
}

export function toLinkedDevice(value: unknown): LinkedDevice {
  const record = value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
  return {
    deviceID: asText(record.deviceID),
    platform: readNumber(record.platform),
    model: asText(record.model),
    osVersion: asText(record.osVersion),
    appVersion: asText(record.appVersion),
    registeredAt: readNumber(record.registeredAt),
    lastSeenAt: readNumber(record.lastSeenAt),
    online: record.online === true,
    primary: record.primary === true,
  };
}

export function readDeviceList(reply: unknown): DeviceList {
  const record = reply !== null && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  const days = readNumber(record.inactiveRevokeDays);
  return {
    devices: Array.isArray(record.devices) ? record.devices.map(toLinkedDevice) : [],
    inactiveRevokeDays: days > 0 ? days : DEFAULT_INACTIVE_DAYS,
  };
}

const lastActivity = (device: LinkedDevice) =>
  device.lastSeenAt > 0 ? device.lastSeenAt : device.registeredAt;

/** This device first, then online before offline, then the most recently active first. */
export function orderDevices(devices: readonly LinkedDevice[], thisDeviceID: string): LinkedDevice[] {
  const rank = (device: LinkedDevice) => (device.deviceID === thisDeviceID ? 0 : device.online ? 1 : 2);
  return [...devices].sort((a, b) => rank(a) - rank(b) || lastActivity(b) - lastActivity(a));
}

export interface DeviceSections {
  primary: LinkedDevice | undefined;
  self: LinkedDevice | undefined;
  others: LinkedDevice[];
}

/** The primary device, this device unless it is the primary, and every other device, in order. */
export function deviceSections(devices: readonly LinkedDevice[], thisDeviceID: string): DeviceSections {
  const ordered = orderDevices(devices, thisDeviceID);
  const primary = ordered.find((device) => device.primary);
  const self = ordered.find((device) => device.deviceID === thisDeviceID && device !== primary);
  const others = ordered.filter((device) => device !== primary && device !== self);
  return { primary, self, others };
}

/** The row's title: the model, else the platform's name, else the start of the device id. */
export function deviceTitle(device: LinkedDevice, primaryLabel: string): string {
  const name = device.model || platformName(device.platform) || device.deviceID.slice(0, 12);
  return device.primary ? `${name} · ${primaryLabel}` : name;
}

/** "Zelquin <platform> <version>" and the OS version, each only when known. */
export function deviceDetail(device: LinkedDevice): string {
  const parts: string[] = [];
  if (device.appVersion !== "") {
    const platform = platformName(device.platform);
    parts.push(platform ? `Zelquin ${platform} ${device.appVersion}` : `Zelquin ${device.appVersion}`);
  }
  if (device.osVersion !== "") parts.push(device.osVersion);
  return parts.join(" · ");
}

/** A time as the user reads it: the local date and time. */
export const localDateTime = (ms: number): string => new Date(ms).toLocaleString();

export interface DeviceStatus {
  key: TextKey;
  // A time to fill into the text, in milliseconds since the epoch.
  at?: number;
}

export function deviceStatus(device: LinkedDevice, thisDeviceID: string): DeviceStatus {
  if (device.deviceID === thisDeviceID) return { key: "e2ee_devices_this_device" };
  if (device.online) return { key: "linked_devices_online" };
  if (device.lastSeenAt > 0) return { key: "linked_devices_last_active", at: device.lastSeenAt };
  return { key: "e2ee_devices_registered", at: device.registeredAt };
}

export interface LinkedDevicesApi {
  readDevices(): Promise<DeviceList | null>;
  setInactivity(days: number): Promise<boolean>;
}

export function createLinkedDevicesApi(deps: {
  imApiPost: (path: string, body: unknown) => Promise<unknown>;
  log: (line: string) => void;
}): LinkedDevicesApi {
  return {
    async readDevices() {
      try {
        return readDeviceList(await deps.imApiPost("/e2ee/device/mine", {}));
      } catch (failure) {
        deps.log(`linked devices: load failed: ${errorText(failure)}`);
        return null;
      }
    },
    async setInactivity(days) {
      try {
        await deps.imApiPost("/e2ee/settings/set", { inactiveRevokeDays: days });
        return true;
      } catch (failure) {
        deps.log(`linked devices: settings save failed: ${errorText(failure)}`);
        return false;
      }
    },
  };
}

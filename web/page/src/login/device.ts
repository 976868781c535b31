import { ipc as defaultIpc, type Ipc } from "../ipc/ipc";
import type { DeviceIdentity } from "../ipc/types";
import { shell as defaultShell, type Shell } from "../shell/shell";

// The IM platform code this desktop signs in as, from the OS name the shell reports.
export function platformIdFor(osType: string): number {
  if (osType === "macos") return 4;
  if (osType === "linux") return 7;
  return 3;
}

const PLATFORM_NAMES: Readonly<Record<number, string>> = {
  1: "iOS",
  2: "Android",
  3: "Windows",
  4: "macOS",
  5: "Web",
  6: "Web",
  7: "Linux",
  8: "Android",
  9: "iPadOS",
  11: "HarmonyOS",
};

export function platformName(code: number): string {
  return PLATFORM_NAMES[code] ?? "";
}

export interface DeviceMeta {
  model: string;
  osVersion: string;
  appVersion: string;
}

// This installation's identity and what it tells the platform about itself. The identity is asked for
// once per page; a failed answer is not kept, so the next caller asks again.
export function createDeviceInfo(ipc: Ipc = defaultIpc, shell: Shell = defaultShell) {
  let identity: Promise<DeviceIdentity> | null = null;

  const deviceIdentity = (): Promise<DeviceIdentity> => {
    if (!identity) {
      identity = ipc.e2eeDeviceIdentity();
      identity.catch(() => {
        identity = null;
      });
    }
    return identity;
  };

  return {
    deviceIdentity,
    // After the platform moved this session to another device ID, the cached identity carries it.
    adoptDeviceId(deviceId: string): void {
      const current = identity;
      if (current) identity = current.then((known) => ({ ...known, deviceId }));
    },
    // An OS name the shell cannot tell counts as "anything else".
    async localPlatformId(): Promise<number> {
      return platformIdFor(await shell.os.type().catch(() => ""));
    },
    // Tells the native sign-in client which device this is; the result is that device ID.
    async announceDeviceId(): Promise<string> {
      const { deviceId } = await deviceIdentity();
      await ipc.zelquinSetDeviceId(deviceId);
      return deviceId;
    },
    async deviceMeta(): Promise<DeviceMeta> {
      const [osType, osVersion, hostname, appVersion] = await Promise.all([
        shell.os.type(),
        shell.os.version(),
        shell.os.hostname(),
        shell.app.version(),
      ]);
      const name = platformName(platformIdFor(osType));
      return { model: hostname || name, osVersion: `${name} ${osVersion}`.trim(), appVersion };
    },
  };
}

export type DeviceInfo = ReturnType<typeof createDeviceInfo>;

export const deviceInfo: DeviceInfo = createDeviceInfo();

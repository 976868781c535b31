// The account's linked devices as the page lists them: each desktop reports itself, the primary phone
// is put in place through the control API (the phone is not simulated further), and the inactivity
// setting is kept per account.
import { controlRoute } from "../control.ts";
import { num, requireArg, str, type Rest } from "../rest.ts";
import { mapOf, type Json } from "../state.ts";
import type { DevContext } from "../../server.ts";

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

export class LinkedDevices {
  // user id → device id → device
  private readonly devices = new Map<string, Map<string, LinkedDevice>>();
  private readonly inactiveDays = new Map<string, number>();

  constructor(private readonly now: () => number = Date.now) {}

  install(rest: Rest, context: DevContext): void {
    rest.on("/e2ee/device/mine", (caller) => ({
      devices: [...mapOf(this.devices, caller.userID).values()],
      inactiveRevokeDays: this.inactiveDays.get(caller.userID) ?? 0,
    }));

    // A device tells what it is; it can never make itself the primary.
    rest.on("/e2ee/device/meta", (caller, body) => {
      const deviceID = str(body, "deviceID");
      requireArg(deviceID !== "", "deviceID is empty");
      this.put(caller.userID, {
        deviceID,
        platform: caller.platformID,
        model: str(body, "model"),
        osVersion: str(body, "osVersion"),
        appVersion: str(body, "appVersion"),
        online: true,
        lastSeenAt: this.now(),
      });
      return {};
    });

    rest.on("/e2ee/settings/set", (caller, body) => {
      const days = num(body, "inactiveRevokeDays");
      requireArg(Number.isInteger(days) && days > 0, "inactiveRevokeDays must be a positive whole number");
      this.inactiveDays.set(caller.userID, days);
      return {};
    });

    // {userID, deviceID, platform?, model?, osVersion?, appVersion?, online?, lastSeenAt?}
    controlRoute(context, "e2ee/primary", (body: Json) => {
      const userID = str(body, "userID");
      const deviceID = str(body, "deviceID");
      if (!userID || !deviceID) throw new Error("userID and deviceID are needed");
      for (const device of mapOf(this.devices, userID).values()) device.primary = false;
      this.put(userID, {
        deviceID,
        platform: num(body, "platform") || 1,
        model: str(body, "model"),
        osVersion: str(body, "osVersion"),
        appVersion: str(body, "appVersion"),
        online: body.online !== false,
        lastSeenAt: num(body, "lastSeenAt"),
        primary: true,
      });
    });
  }

  private put(userID: string, fields: Partial<LinkedDevice> & { deviceID: string }): void {
    const devices = mapOf(this.devices, userID);
    const known = devices.get(fields.deviceID);
    const fresh: LinkedDevice = {
      platform: 0,
      model: "",
      osVersion: "",
      appVersion: "",
      registeredAt: this.now(),
      lastSeenAt: 0,
      online: false,
      primary: false,
      ...known,
      ...fields,
    };
    devices.set(fields.deviceID, fresh);
  }
}

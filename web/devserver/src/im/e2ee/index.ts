// The IM server's end-to-end directory: devices and key packages, its business notices (content type
// 2001, detail {key, data}) to every device of the given users, and control routes for tests.
import type { DevContext } from "../../server.ts";
import { controlRoutes } from "../control.ts";
import type { Messaging } from "../messaging.ts";
import type { Readers } from "../readers.ts";
import { num, str, strs, type Rest } from "../rest.ts";
import { E2eeDevices } from "./devices.ts";
import { E2eeGroups } from "./groups.ts";
import { E2eeResends } from "./resends.ts";

export const BusinessNotification = 2001;

export class E2eeDirectory {
  readonly devices = new E2eeDevices();
  readonly groups: E2eeGroups;
  readonly resends: E2eeResends;

  constructor(
    private readonly messaging: Messaging,
    groupMembers: (groupID: string) => string[],
    readers: Readers,
  ) {
    this.groups = new E2eeGroups(this.devices, groupMembers, (userIDs, key, data) =>
      this.notice(userIDs, key, data),
    );
    this.resends = new E2eeResends(this.groups, readers, (userIDs, key) => this.notice(userIDs, key));
    this.devices.onRevoked = (userID, deviceIDs) => this.groups.revoked(userID, deviceIDs);
  }

  install(rest: Rest, context: DevContext): void {
    this.devices.install(rest);
    this.groups.install(rest);
    this.resends.install(rest);
    const on = controlRoutes(context);
    // A user's devices as the directory holds them, with their key-package stock.
    on("e2ee/devices", (body) => ({
      devices: [...this.devices.devicesOf(str(body, "userID")).values()].map((device) => ({
        deviceID: device.deviceID,
        protocol: device.protocol,
        walletSig: device.walletSig,
        keyPackages: device.keyPackages.length,
        lastResort: device.lastResort !== "",
        publishes: device.publishes,
        meta: device.meta,
      })),
    }));
    // {userID, deviceID, platform?, model?, osVersion?, appVersion?, lastSeenAt?}: the primary phone.
    on("e2ee/primary", (body) =>
      this.devices.setPrimary(str(body, "userID"), str(body, "deviceID"), {
        model: str(body, "model"),
        osVersion: str(body, "osVersion"),
        appVersion: str(body, "appVersion"),
        platform: num(body, "platform") || 1,
        lastSeenAt: num(body, "lastSeenAt"),
      }),
    );
    // Keeps only the first `keep` key packages of a device (the last-resort one stays).
    on("e2ee/key_packages/keep", (body) => {
      const device = this.devices.devicesOf(str(body, "userID")).get(str(body, "deviceID"));
      if (!device) throw new Error("no such device");
      device.keyPackages.splice(num(body, "keep"));
    });
    on("e2ee/revoked", (body) => this.devices.markRevoked(str(body, "userID"), strs(body, "deviceIDs")));
    // {conversationID, generation, below}: the change log keeps only records from step `below` on.
    on("e2ee/group/trim", (body) => this.groups.trim(body));
    // {conversationID}: the head turns dead; the next send founds the next generation.
    on("e2ee/group/kill", (body) => this.groups.kill(body));
    // {conversationID, userID, to?, admit?}: the directory lets that user's devices into the key group,
    // lying to everyone or to the user `to` alone (until told `admit: false`).
    on("e2ee/group/admit", (body) => this.groups.admit(body));
    // {conversationID, name}: keeps the key group as it stands, to serve it later.
    on("e2ee/group/keep", (body) => this.groups.keep(body));
    // {conversationID, userID, from | with}: serves that user a kept copy, a fork from now ("now"), the
    // fork another user is served (`with`), or the truth ("").
    on("e2ee/group/serve", (body) => this.groups.serve(body));
    // {conversationID, userID, reads?, lag?}: that user's head reads come from a replica one change
    // behind, for `reads` reads or until `lag: false`.
    on("e2ee/group/lag", (body) => this.groups.lag(body));
    on("e2ee/group", (body) => this.groups.view(body));
    // {userID, hold, quiet?}: keeps that author's pending resend requests back, or hands them over again
    // (with a notice unless quiet).
    on("e2ee/resend/hold", (body) => this.resends.hold(body));
    on("e2ee/notice", (body) => this.notice(strs(body, "userIDs"), str(body, "key"), str(body, "data")));
  }

  /** A directory notice to all devices of each user, in the user's own notification stream. */
  notice(userIDs: string[], key: string, data = ""): void {
    for (const userID of new Set(userIDs))
      this.messaging.notify(userID, BusinessNotification, { key, data }, { userIDs: [userID] });
  }
}

import { describe, expect, it } from "vitest";
import {
  deviceDetail,
  deviceSections,
  deviceStatus,
  deviceTitle,
  readDeviceList,
  toLinkedDevice,
  type LinkedDevice,
} from "./linkedDevices";

const device = (fields: Partial<LinkedDevice>): LinkedDevice => ({ ...toLinkedDevice({}), ...fields });
const ids = (list: (LinkedDevice | undefined)[]) => list.map((entry) => entry?.deviceID);

describe("linked devices", () => {
  it("reads each field by its type, numbers sent as text as numbers, a missing or mistyped one taking its default", () => {
    const list = readDeviceList({
      devices: [
        { deviceID: "d1", platform: "2", online: "true", primary: 1, lastSeenAt: 5, model: null },
        { deviceID: "d2", registeredAt: "1700000000000", lastSeenAt: "soon", platform: "" },
        { deviceID: "d3", platform: true, registeredAt: [7], lastSeenAt: "Infinity" },
      ],
    });
    expect(list).toEqual({
      devices: [
        device({ deviceID: "d1", platform: 2, lastSeenAt: 5 }),
        device({ deviceID: "d2", registeredAt: 1_700_000_000_000 }),
        device({ deviceID: "d3" }),
      ],
      inactiveRevokeDays: 180,
    });
    expect(readDeviceList({ devices: "none", inactiveRevokeDays: 30 })).toEqual({
      devices: [],
      inactiveRevokeDays: 30,
    });
    expect(readDeviceList({ inactiveRevokeDays: "90" }).inactiveRevokeDays).toBe(90);
    expect(readDeviceList({ inactiveRevokeDays: "often" }).inactiveRevokeDays).toBe(180);
    expect(readDeviceList(null).devices).toEqual([]);
  });

  it("puts this device first, then online ones, then the most recent activity (registration when never seen)", () => {
    const list = [
      device({ deviceID: "old", lastSeenAt: 100 }),
      device({ deviceID: "never", registeredAt: 300 }),
      device({ deviceID: "recent", lastSeenAt: 200 }),
      device({ deviceID: "on", online: true, lastSeenAt: 1 }),
      device({ deviceID: "me", lastSeenAt: 0 }),
    ];
    const sections = deviceSections(list, "me");
    expect(ids([sections.primary, sections.self])).toEqual([undefined, "me"]);
    expect(ids(sections.others)).toEqual(["on", "never", "recent", "old"]);
  });

  it("lists this device once, under the primary, when it is the primary", () => {
    const sections = deviceSections(
      [device({ deviceID: "me", primary: true }), device({ deviceID: "x" })],
      "me",
    );
    expect(ids([sections.primary, sections.self])).toEqual(["me", undefined]);
    expect(ids(sections.others)).toEqual(["x"]);
    expect(deviceStatus(sections.primary!, "me")).toEqual({ key: "e2ee_devices_this_device" });
  });

  it.each([
    [{ model: "Pixel 8", platform: 2, primary: true }, "Pixel 8 · Primary phone"],
    [{ platform: 9 }, "iPadOS"],
    [{ platform: 0, deviceID: "0123456789abcdef" }, "0123456789ab"],
  ])("titles %j as %j", (fields, title) => expect(deviceTitle(device(fields), "Primary phone")).toBe(title));

  it.each([
    [{ appVersion: "1.2", platform: 7, osVersion: "Linux 6.1" }, "Zelquin Linux 1.2 · Linux 6.1"],
    [{ appVersion: "1.2", platform: 0 }, "Zelquin 1.2"],
    [{ osVersion: "iOS 17" }, "iOS 17"],
    [{}, ""],
  ])("describes %j as %j", (fields, detail) => expect(deviceDetail(device(fields))).toBe(detail));

  it.each([
    [{ online: true, lastSeenAt: 5 }, { key: "linked_devices_online" }],
    [
      { lastSeenAt: 5, registeredAt: 1 },
      { key: "linked_devices_last_active", at: 5 },
    ],
    [{ registeredAt: 1 }, { key: "e2ee_devices_registered", at: 1 }],
  ])("gives %j the status %j", (fields, status) =>
    expect(deviceStatus(device({ deviceID: "other", ...fields }), "me")).toEqual(status),
  );
});

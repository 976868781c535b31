import { useEffect, useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";
import { fillPlaceholders } from "../i18n/text";
import type { DeviceIdentity } from "../ipc/types";
import { Dialog } from "../ui/Dialog";
import { Spinner } from "../ui/Spinner";
import {
  deviceDetail,
  deviceSections,
  deviceStatus,
  deviceTitle,
  INACTIVE_CHOICES,
  localDateTime,
  type DeviceList,
  type LinkedDevice,
  type LinkedDevicesApi,
} from "./linkedDevices";

export interface LinkedDevicesDeps {
  api: LinkedDevicesApi;
  deviceIdentity(): Promise<DeviceIdentity>;
  showToast(text: string): void;
}

type Loaded = { list: DeviceList; identity: DeviceIdentity };
type Load = { stage: "loading" } | { stage: "failed" } | ({ stage: "ready" } & Loaded);

function DeviceRow({ device, thisDeviceID }: { device: LinkedDevice; thisDeviceID: string }) {
  const t = useTranslate();
  const detail = deviceDetail(device);
  const status = deviceStatus(device, thisDeviceID);
  return (
    <li class="device-row" data-device={device.deviceID}>
      <span class="device-title">{deviceTitle(device, t("linked_devices_primary"))}</span>
      {detail !== "" && <span class="device-detail">{detail}</span>}
      <span class="device-status">
        {status.at === undefined ? t(status.key) : fillPlaceholders(t(status.key), localDateTime(status.at))}
      </span>
    </li>
  );
}

// The devices that can read this account's encrypted messages, and after how long an inactive one is
// signed out. A press outside closes it.
export function LinkedDevicesDialog({ close, deps }: { close: () => void; deps: LinkedDevicesDeps }) {
  const t = useTranslate();
  const [load, setLoad] = useState<Load>({ stage: "loading" });
  const [days, setDays] = useState(0);
  const [saving, setSaving] = useState(false);

  const reload = async () => {
    setLoad({ stage: "loading" });
    try {
      const identity = await deps.deviceIdentity();
      const list = await deps.api.readDevices();
      if (!list) throw new Error("no device list");
      setDays(list.inactiveRevokeDays);
      setLoad({ stage: "ready", list, identity });
    } catch {
      setLoad({ stage: "failed" });
    }
  };
  useEffect(() => void reload(), []);

  // Shown at once; put back when the server does not take it.
  const choose = async (choice: number) => {
    const previous = days;
    setDays(choice);
    setSaving(true);
    const saved = await deps.api.setInactivity(choice);
    setSaving(false);
    if (!saved) {
      setDays(previous);
      deps.showToast(t("e2ee_devices_load_failed"));
    }
  };

  let body;
  if (load.stage === "loading") body = <Spinner />;
  else if (load.stage === "failed")
    body = (
      <div class="dialog-failed">
        <p>{t("e2ee_devices_load_failed")}</p>
        <button onClick={() => void reload()}>{t("retry")}</button>
      </div>
    );
  else {
    const thisDeviceID = load.identity.deviceId;
    const { primary, self, others } = deviceSections(load.list.devices, thisDeviceID);
    body = (
      <>
        {load.identity.custody === "file" && <p class="dialog-note">{t("e2ee_devices_custody_file")}</p>}
        {primary && (
          <section class="device-section primary">
            <h3>{t("linked_devices_primary")}</h3>
            <ul>
              <DeviceRow device={primary} thisDeviceID={thisDeviceID} />
            </ul>
          </section>
        )}
        {self && (
          <section class="device-section self">
            <ul>
              <DeviceRow device={self} thisDeviceID={thisDeviceID} />
            </ul>
          </section>
        )}
        <section class="device-section others">
          <h3>{t("linked_devices_active_sessions")}</h3>
          {others.length === 0 ? (
            <p class="dialog-note">{t("linked_devices_no_others")}</p>
          ) : (
            <ul>
              {others.map((device) => (
                <DeviceRow key={device.deviceID} device={device} thisDeviceID={thisDeviceID} />
              ))}
            </ul>
          )}
        </section>
        <p class="dialog-note">{t("linked_devices_managed_by_primary")}</p>
        <section class="device-section inactive">
          <h3>{t("linked_devices_inactive_title")}</h3>
          <div class="inactive-choices" role="radiogroup">
            {INACTIVE_CHOICES.map((choice) => (
              <label key={choice}>
                <input
                  type="radio"
                  name="inactive-days"
                  value={choice}
                  checked={days === choice}
                  disabled={saving}
                  onChange={() => void choose(choice)}
                />
                {fillPlaceholders(t("days_n"), choice)}
              </label>
            ))}
          </div>
          <p class="dialog-note">{t("linked_devices_inactive_hint")}</p>
        </section>
      </>
    );
  }

  return (
    <Dialog title={t("e2ee_devices_title")} onClose={close} className="e2ee-dialog linked-devices">
      <p class="dialog-note">{t("e2ee_devices_intro")}</p>
      {body}
      <div class="update-buttons">
        <button onClick={close}>{t("close")}</button>
      </div>
    </Dialog>
  );
}

import { callCore } from "../core/callCore";
import { appLog } from "../log/appLog";
import { deviceInfo } from "../login/device";
import { session } from "../login/session";
import { createStore, useStore } from "../store/store";
import { showToast } from "../ui/toastStore";
import { ChatBackupDialog, type ChatBackupDeps } from "./ChatBackupDialog";
import { LinkedDevicesDialog, type LinkedDevicesDeps } from "./LinkedDevicesDialog";
import { createLinkedDevicesApi } from "./linkedDevices";

export type E2eeDialog = "" | "devices" | "backup";

// Which encryption dialog is open; the settings screen (or a test through the automation seam) opens one.
export const e2eeDialogStore = createStore<{ open: E2eeDialog }>({ open: "" });

export const openE2eeDialog = (open: E2eeDialog) => e2eeDialogStore.set({ open });

const linkedDevicesDeps: LinkedDevicesDeps = {
  api: createLinkedDevicesApi({ imApiPost: (path, body) => session.imApiPost(path, body), log: appLog }),
  deviceIdentity: () => deviceInfo.deviceIdentity(),
  showToast: (text) => showToast(text),
};

const chatBackupDeps: ChatBackupDeps = { callCore, showToast };

/** Mounted at the root; draws the open dialog, if any. */
export function E2eeDialogs() {
  const open = useStore(e2eeDialogStore, (state) => state.open);
  const close = () => openE2eeDialog("");
  if (open === "devices") return <LinkedDevicesDialog close={close} deps={linkedDevicesDeps} />;
  if (open === "backup") return <ChatBackupDialog close={close} deps={chatBackupDeps} />;
  return null;
}

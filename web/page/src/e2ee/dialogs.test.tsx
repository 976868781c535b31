import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { ChatBackupDialog } from "./ChatBackupDialog";
import { LinkedDevicesDialog } from "./LinkedDevicesDialog";
import { type DeviceList } from "./linkedDevices";

const settle = () => act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));

async function mount(node: preact.ComponentChild) {
  const root = document.createElement("div");
  await act(() => render(node, root));
  await settle();
  return root;
}

const texts = (root: HTMLElement, selector: string) =>
  [...root.querySelectorAll(selector)].map((element) => element.textContent ?? "");

describe("LinkedDevicesDialog", () => {
  async function open(reply: DeviceList | null, saved = true) {
    const toasts: string[] = [];
    const setInactivity = vi.fn(async () => saved);
    const readDevices = vi.fn(async () => reply);
    const root = await mount(
      <LinkedDevicesDialog
        close={() => undefined}
        deps={{
          api: { readDevices, setInactivity },
          deviceIdentity: async () => ({ deviceId: "desk-1", custody: "file" }),
          showToast: (text) => toasts.push(text),
        }}
      />,
    );
    return { root, toasts, setInactivity, readDevices };
  }
  const checked = (root: HTMLElement) => root.querySelector<HTMLInputElement>("input:checked")?.value;

  it("shows the custody note and no rows for a reply without devices", async () => {
    const { root } = await open({ devices: [], inactiveRevokeDays: 180 });
    expect(root.textContent).toContain("kept in a file on this computer");
    expect(root.querySelector(".device-section.primary")).toBeNull();
    expect(root.querySelector(".device-section.self")).toBeNull();
    expect(texts(root, ".others .dialog-note")).toEqual(["No other devices"]);
    expect(checked(root)).toBe("180");
  });

  it("shows the primary phone, then this desktop, then the others newest first", async () => {
    const base = { platform: 0, model: "", osVersion: "", appVersion: "", registeredAt: 1, lastSeenAt: 0 };
    const { root } = await open({
      devices: [
        { ...base, deviceID: "old-laptop", lastSeenAt: 100, online: false, primary: false },
        { ...base, deviceID: "desk-1", model: "box", online: true, primary: false },
        { ...base, deviceID: "phone-1", model: "Pixel", platform: 2, online: true, primary: true },
        { ...base, deviceID: "new-laptop", lastSeenAt: 200, online: false, primary: false },
      ],
      inactiveRevokeDays: 30,
    });
    expect(texts(root, ".primary .device-title")).toEqual(["Pixel · Primary phone"]);
    expect(texts(root, ".self .device-status")).toEqual(["This device"]);
    expect(texts(root, ".others .device-title")).toEqual(["new-laptop", "old-laptop"]);
    expect(checked(root)).toBe("30");
  });

  it("puts the previous choice back with a toast when the server refuses the new one", async () => {
    const { root, toasts, setInactivity } = await open({ devices: [], inactiveRevokeDays: 90 }, false);
    const seven = root.querySelector<HTMLInputElement>('input[value="7"]')!;
    await act(() => {
      seven.checked = true;
      seven.dispatchEvent(new Event("change"));
    });
    await settle();
    expect(setInactivity).toHaveBeenCalledWith(7);
    expect(checked(root)).toBe("90");
    expect(toasts).toEqual(["Couldn't load the device list."]);
  });

  it("offers a retry after a failed load", async () => {
    const { root, readDevices } = await open(null);
    expect(root.textContent).toContain("Couldn't load the device list.");
    readDevices.mockResolvedValueOnce({ devices: [], inactiveRevokeDays: 180 });
    await act(() => root.querySelector<HTMLButtonElement>(".dialog-failed button")!.click());
    await settle();
    expect(root.querySelector(".dialog-failed")).toBeNull();
    expect(readDevices).toHaveBeenCalledTimes(2);
  });
});

describe("ChatBackupDialog", () => {
  async function open(answers: Record<string, string[]>) {
    const calls: unknown[][] = [];
    const toasts: [string, boolean][] = [];
    const callCore = async (name: string, ...args: unknown[]) => {
      calls.push([name, ...args]);
      return answers[name]!.length > 1 ? answers[name]!.shift() : answers[name]![0];
    };
    const root = await mount(
      <ChatBackupDialog
        close={() => undefined}
        deps={{ callCore, showToast: (text, alert = false) => toasts.push([text, alert]) }}
      />,
    );
    return { root, calls, toasts };
  }
  const field = (root: HTMLElement) => root.querySelector<HTMLTextAreaElement>(".recovery-key")!;
  async function type(root: HTMLElement, text: string) {
    await act(() => {
      field(root).value = text;
      field(root).dispatchEvent(new Event("input"));
    });
  }
  const press = (root: HTMLElement, selector: string) =>
    act(async () => {
      root.querySelector<HTMLButtonElement>(selector)!.click();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  const none = '{"exists":false,"keyID":"","updatedAt":0}';

  it("sends the key without white space, clears it and says so when restored", async () => {
    const { root, calls, toasts } = await open({
      e2eeBackupExists: [none],
      e2eeBackupRestore: ['{"ok":true}'],
    });
    expect(field(root).getAttribute("autocomplete")).toBe("off");
    expect(root.querySelector(".delete-action")).toBeNull();
    expect(root.querySelector(".backup-status-value")?.textContent).toBe("No backup found");
    expect(root.querySelector<HTMLButtonElement>(".restore-action")!.disabled).toBe(true);
    await type(root, " AAAA BBBB\nCCCC\r\n\tDDDD= ");
    await press(root, ".restore-action");
    expect(calls.at(-1)).toEqual(["e2eeBackupRestore", "AAAABBBBCCCCDDDD="]);
    expect(field(root).value).toBe("");
    expect(toasts).toEqual([["Messages restored", false]]);
  });

  it.each([
    ['{"exists":false}', "No backup found"],
    ['{"ok":false}', "unexpected response from the encryption core"],
    ['{"error":"wrong key or corrupt backup"}', "wrong key or corrupt backup"],
  ])("alerts on the restore answer %s and keeps the key", async (answer, alert) => {
    const { root, toasts } = await open({ e2eeBackupExists: [none], e2eeBackupRestore: [answer] });
    await type(root, "key");
    await press(root, ".restore-action");
    expect(toasts).toEqual([[alert, true]]);
    expect(field(root).value).toBe("key");
  });

  it("asks before deleting, then deletes and loads the status again", async () => {
    const at = Date.UTC(2026, 0, 2, 3, 4);
    const { root, calls, toasts } = await open({
      e2eeBackupExists: [`{"exists":true,"keyID":"k","updatedAt":${at}}`, none],
      e2eeBackupDelete: [""],
    });
    expect(root.querySelector(".backup-status-value")?.textContent).toBe(new Date(at).toLocaleString());
    await press(root, ".delete-action");
    expect(texts(root, ".confirm h3")).toEqual(["Delete backup"]);
    expect(calls.map((call) => call[0])).toEqual(["e2eeBackupExists"]);
    await press(root, ".confirm-yes");
    await settle();
    expect(calls.map((call) => call[0])).toEqual([
      "e2eeBackupExists",
      "e2eeBackupDelete",
      "e2eeBackupExists",
    ]);
    expect(toasts).toEqual([["Backup deleted", false]]);
    expect(root.querySelector(".backup-status-value")?.textContent).toBe("No backup found");
    expect(root.querySelector(".delete-action")).toBeNull();
  });

  it("shows a failed status load inline with a retry", async () => {
    const { root } = await open({ e2eeBackupExists: ['{"error":"e2ee not active"}', none] });
    expect(root.querySelector(".dialog-error")?.textContent).toBe("e2ee not active");
    await press(root, ".dialog-failed button");
    expect(root.querySelector(".backup-status-value")?.textContent).toBe("No backup found");
  });
});

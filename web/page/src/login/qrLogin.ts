import QRCode from "qrcode";
import { errorText, readableErrorText } from "../errorText";
import type { Ipc } from "../ipc/ipc";
import type { DesktopLoginSession, LoginCreds } from "../ipc/types";
import { createStore } from "../store/store";
import { browserTimers, type Timers } from "../time/timers";
import type { DeviceMeta } from "./device";

export type QrPhase = "loading" | "waiting" | "expired" | "error";

export interface QrPanelState {
  phase: QrPhase;
  /** Data URL of the QR image while waiting. */
  qrImage: string;
  error: string;
  /** The code the phone page lists this sign-in under. */
  shortCode: string;
}

// The first six characters of the session's id: enough to tell one's own sign-in among a few.
export function loginShortCode(uuid: string): string {
  return uuid
    .replace(/[^0-9a-zA-Z]/g, "")
    .slice(0, 6)
    .toUpperCase();
}

export const QR_POLL_INTERVAL_MS = 2000;
export const QR_IMAGE_SIZE = 240;

// The QR image of the exact payload: 240 × 240 px with a quiet zone of one module. SVG keeps it
// independent of a canvas; the image holds only the code's modules, never the payload as text.
export async function renderQrImage(payload: string, size = QR_IMAGE_SIZE): Promise<string> {
  const svg = await QRCode.toString(payload, {
    type: "svg",
    width: size,
    margin: 1,
    errorCorrectionLevel: "M",
  });
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export interface QrLoginDeps {
  ipc: Pick<Ipc, "desktopLoginCreate" | "desktopLoginPoll">;
  /** The platform API base at the moment of the call. */
  apiBaseUrl: () => string;
  localPlatformId: () => Promise<number>;
  announceDeviceId: () => Promise<string>;
  deviceMeta: () => Promise<DeviceMeta>;
  /** Receives the credentials of a confirmed code, once per code. */
  onConfirmed: (login: LoginCreds) => void;
  log: (line: string) => void;
  /** Notes a step of the start for the start-up benchmark (the first time of each name only). */
  step?: (name: string) => void;
  renderQr?: (payload: string) => Promise<string>;
  timers?: Timers;
  pollIntervalMs?: number;
}

// The QR sign-in panel's logic. Every start and every deactivation raises the generation; an answer
// that arrives for an older generation is dropped, so a late "confirmed" for a superseded code never
// signs anyone in, and a code hands over its credentials at most once.
export function createQrLogin(deps: QrLoginDeps) {
  const timers = deps.timers ?? browserTimers;
  const renderQr = deps.renderQr ?? renderQrImage;
  const pollIntervalMs = deps.pollIntervalMs ?? QR_POLL_INTERVAL_MS;
  const store = createStore<QrPanelState>({ phase: "loading", qrImage: "", error: "", shortCode: "" });
  let generation = 0;
  let pollTimer: unknown = null;

  const stopTimer = () => {
    if (pollTimer !== null) timers.clearInterval(pollTimer);
    pollTimer = null;
  };

  const poll = async (mine: number, session: DesktopLoginSession) => {
    if (mine !== generation) {
      stopTimer();
      return;
    }
    let answer;
    try {
      answer = await deps.ipc.desktopLoginPoll(deps.apiBaseUrl(), session.uuid, session.pollSecret);
    } catch {
      return; // The next tick polls again.
    }
    if (mine !== generation) return;
    if (answer.status === "confirmed" && answer.login) {
      stopTimer();
      generation++; // This code is finished: answers of polls still in flight are dropped.
      deps.onConfirmed(answer.login);
    } else if (answer.status === "expired" || answer.status === "consumed") {
      stopTimer();
      store.set({ phase: "expired", qrImage: "" });
    }
  };

  const start = async (): Promise<void> => {
    stopTimer();
    const mine = ++generation;
    store.set({ phase: "loading", qrImage: "", error: "", shortCode: "" });
    try {
      const [deviceId, meta, platformId] = await Promise.all([
        deps.announceDeviceId().catch(() => ""),
        deps.deviceMeta().catch((): DeviceMeta => ({ model: "", osVersion: "", appVersion: "" })),
        deps.localPlatformId(),
      ]);
      const session = await deps.ipc.desktopLoginCreate({
        apiBaseUrl: deps.apiBaseUrl(),
        platformId,
        deviceId,
        deviceModel: meta.model,
        appVersion: meta.appVersion,
      });
      if (mine !== generation) return;
      deps.log(`qr: session ${session.uuid}`);
      deps.step?.("qr-session");
      const qrImage = await renderQr(session.qrContent);
      if (mine !== generation) return;
      deps.step?.("qr-image");
      store.set({ phase: "waiting", qrImage, shortCode: loginShortCode(session.uuid) });
      pollTimer = timers.setInterval(() => void poll(mine, session), pollIntervalMs);
    } catch (failure) {
      if (mine !== generation) return;
      deps.log(`qr: could not create a session: ${errorText(failure)}`);
      store.set({ phase: "error", qrImage: "", error: readableErrorText(failure) });
    }
  };

  return {
    store,
    start,
    // Deactivation or unmount.
    stop(): void {
      generation++;
      stopTimer();
    },
  };
}

export type QrLogin = ReturnType<typeof createQrLogin>;

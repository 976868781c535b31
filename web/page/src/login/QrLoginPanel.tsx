import { useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { loadServerConfig } from "../config/serverConfig";
import { ipc } from "../ipc/ipc";
import type { LoginCreds } from "../ipc/types";
import { markStartup, markStep } from "../app/startupMarks";
import { appLog } from "../log/appLog";
import { useStore } from "../store/store";
import { Spinner } from "../ui/Spinner";
import { deviceInfo } from "./device";
import { createQrLogin, QR_IMAGE_SIZE } from "./qrLogin";

// Shows a QR code for the phone to scan while mounted; hands the credentials of a confirmed code over.
export function QrLoginPanel({ onConfirmed }: { onConfirmed: (login: LoginCreds) => void }) {
  const onConfirmedRef = useRef(onConfirmed);
  onConfirmedRef.current = onConfirmed;
  const qr = useMemo(
    () =>
      createQrLogin({
        ipc,
        apiBaseUrl: () => loadServerConfig().authUrl,
        localPlatformId: deviceInfo.localPlatformId,
        announceDeviceId: deviceInfo.announceDeviceId,
        deviceMeta: deviceInfo.deviceMeta,
        onConfirmed: (login) => onConfirmedRef.current(login),
        log: appLog,
        step: markStep,
      }),
    [],
  );

  // Asked for as the panel is committed, before its first frame is painted: the device's details and
  // the session request then overlap that paint.
  useLayoutEffect(() => {
    void qr.start();
    return () => qr.stop();
  }, [qr]);

  const { phase, qrImage, error, shortCode } = useStore(qr.store, (state) => state);
  const restart = () => void qr.start();
  // Before the frame that first shows the code, so that the mark is that frame's (see useStartupMark).
  useLayoutEffect(() => {
    if (phase === "waiting") markStartup("qr-shown");
  }, [phase]);

  return (
    <div class="qr-panel">
      <p class="qr-lead">Scan with the Zelquin app to sign in</p>
      <div class="qr-box" style={{ width: `${QR_IMAGE_SIZE}px`, height: `${QR_IMAGE_SIZE}px` }}>
        {phase === "loading" && <Spinner />}
        {phase === "waiting" && (
          <img
            class="qr-image"
            src={qrImage}
            alt="Zelquin login QR"
            width={QR_IMAGE_SIZE}
            height={QR_IMAGE_SIZE}
          />
        )}
        {phase === "expired" && (
          <div class="qr-overlay">
            <p>QR code expired</p>
            <button class="primary" onClick={restart}>
              Refresh
            </button>
          </div>
        )}
        {phase === "error" && (
          <div class="qr-overlay">
            <p class="qr-error">{error || "Could not create a QR session"}</p>
            <button class="primary" onClick={restart}>
              Retry
            </button>
          </div>
        )}
      </div>
      {phase === "waiting" && shortCode !== "" && (
        <p class="qr-code-id" data-testid="qr-short-code">
          {shortCode}
        </p>
      )}
      <ol class="qr-steps">
        <li>Open the Zelquin app on your phone</li>
        <li>Tap Scan and point it at this code</li>
        <li>Confirm the sign-in request</li>
      </ol>
    </div>
  );
}

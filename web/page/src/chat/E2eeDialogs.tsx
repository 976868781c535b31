import { useEffect, useState } from "preact/hooks";
import { callCore } from "../core/callCore";
import { useTranslate } from "../i18n/locale";
import { fillPlaceholders, type TextKey } from "../i18n/text";
import { renderQrImage } from "../login/qrLogin";
import { safetyNumberGroups, safetyNumbers, safetyQrPayload } from "../login/safetyNumber";
import { Dialog } from "../ui/Dialog";
import { Spinner } from "../ui/Spinner";
import { asNumber, asText, readJsonObject, type Message } from "./records";

export const SAFETY_QR_SIZE = 200;

export function SafetyNumberDialog(props: { conversationID: string; peerName: string; close(): void }) {
  const t = useTranslate();
  const [status, setStatus] = useState<{ number: string; changed: boolean; qr: string } | null>(null);
  useEffect(() => {
    let live = true;
    safetyNumbers
      .safetyNumberStatus(props.conversationID)
      .then(async (answer) => ({
        ...answer,
        qr: answer.number === "" ? "" : await renderQrImage(safetyQrPayload(answer.number), SAFETY_QR_SIZE),
      }))
      .catch(() => ({ number: "", changed: false, qr: "" }))
      .then((answer) => live && setStatus(answer));
    return () => {
      live = false;
    };
  }, [props.conversationID]);

  // Closing acknowledges the digits shown, so later checks no longer report this number as changed.
  const close = () => {
    if (status && status.number !== "")
      safetyNumbers.acknowledgeSafetyNumber(props.conversationID, status.number);
    props.close();
  };
  return (
    <Dialog title={t("e2ee_verify_title")} onClose={close}>
      <p class="dialog-subtitle">{props.peerName}</p>
      {!status ? (
        <Spinner />
      ) : status.number === "" ? (
        <p>{t("e2ee_verify_not_encrypted")}</p>
      ) : (
        <>
          <p>{t("e2ee_verify_intro")}</p>
          {status.changed && (
            <>
              <p>
                <strong>{fillPlaceholders(t("e2ee_safety_changed"), props.peerName)}</strong>
              </p>
              <p>{t("e2ee_safety_changed_tip")}</p>
            </>
          )}
          {status.qr !== "" && (
            <img class="safety-qr" src={status.qr} width={SAFETY_QR_SIZE} height={SAFETY_QR_SIZE} alt="" />
          )}
          <div class="safety-digits">
            {safetyNumberGroups(status.number).map((group, i) => (
              <span key={i}>{group}</span>
            ))}
          </div>
          <p class="dialog-footnote">{t("e2ee_verify_footer")}</p>
        </>
      )}
      <div class="dialog-buttons">
        <button onClick={close}>{t("close")}</button>
      </div>
    </Dialog>
  );
}

const LOCK_TEXTS: Record<string, TextKey> = {
  syncing: "e2ee_lock_syncing",
  resend: "e2ee_lock_resend",
  joined: "e2ee_lock_before_joined",
  unavailable: "e2ee_lock_unavailable",
};

/** "generation.step · fingerprint", or null without a positive generation. */
export function keyPositionText(generation: unknown, step: unknown, fingerprint: unknown): string | null {
  const gen = asNumber(generation);
  if (gen <= 0) return null;
  const print = asText(fingerprint);
  return `${gen}.${asNumber(step)}${print !== "" ? ` · ${print}` : ""}`;
}

export function LockDetailsDialog(props: { conversationID: string; message: Message; close(): void }) {
  const t = useTranslate();
  const [status, setStatus] = useState<Record<string, unknown> | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    callCore("e2eeMessageStatus", props.conversationID, props.message.clientMsgID)
      .then((answer) => readJsonObject(answer))
      .catch(() => null)
      .then((answer) => live && setStatus(answer));
    return () => {
      live = false;
    };
  }, [props.conversationID, props.message.clientMsgID]);

  const retry = () => {
    callCore("e2eeRetryConversation", props.conversationID).catch(() => undefined);
    props.close();
  };
  const sealed = status && keyPositionText(status.generation, status.step, status.fingerprint);
  const held = status && keyPositionText(status.heldGeneration, status.heldStep, status.heldFingerprint);
  return (
    <Dialog title={t("e2ee_lock_title")} onClose={props.close}>
      {status === undefined ? (
        <Spinner />
      ) : (
        <>
          <p>{t(LOCK_TEXTS[asText(status?.state)] ?? "e2ee_lock_unknown")}</p>
          {sealed && <p class="dialog-footnote">{fillPlaceholders(t("e2ee_lock_sealed_at"), sealed)}</p>}
          {held && <p class="dialog-footnote">{fillPlaceholders(t("e2ee_lock_held_here"), held)}</p>}
        </>
      )}
      <div class="dialog-buttons">
        <button onClick={props.close}>{t("cancel")}</button>
        <button class="primary" onClick={retry}>
          {t("e2ee_lock_retry")}
        </button>
      </div>
    </Dialog>
  );
}

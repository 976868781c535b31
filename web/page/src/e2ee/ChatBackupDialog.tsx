import { useEffect, useState } from "preact/hooks";
import { errorText } from "../errorText";
import { useTranslate } from "../i18n/locale";
import { Spinner } from "../ui/Spinner";
import { compactKey, readBackupStatus, readDelete, readRestore, type BackupStatus } from "./answers";
import { localDateTime } from "./linkedDevices";
import { Dialog } from "../ui/Dialog";

export interface ChatBackupDeps {
  callCore(name: string, ...args: unknown[]): Promise<unknown>;
  showToast(text: string, alert?: boolean): void;
}

type Load =
  { stage: "loading" } | { stage: "failed"; error: string } | { stage: "ready"; status: BackupStatus };

// Whether a backup of the chat history exists, restoring it with the recovery key, and deleting it
// (after a yes). The key lives only in this field's state: never stored or logged, gone when the dialog closes.
export function ChatBackupDialog({ close, deps }: { close: () => void; deps: ChatBackupDeps }) {
  const t = useTranslate();
  const [load, setLoad] = useState<Load>({ stage: "loading" });
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const reload = async () => {
    setLoad({ stage: "loading" });
    try {
      setLoad({ stage: "ready", status: readBackupStatus(await deps.callCore("e2eeBackupExists")) });
    } catch (failure) {
      setLoad({ stage: "failed", error: errorText(failure) });
    }
  };
  useEffect(() => void reload(), []);

  const restore = async () => {
    setBusy(true);
    try {
      const outcome = readRestore(await deps.callCore("e2eeBackupRestore", compactKey(key)));
      if (outcome === "missing") deps.showToast(t("chat_backup_none"), true);
      else {
        setKey("");
        deps.showToast(t("chat_backup_restored"));
      }
    } catch (failure) {
      // The typed key stays, so a slip can be mended.
      deps.showToast(errorText(failure), true);
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setConfirming(false);
    setBusy(true);
    try {
      readDelete(await deps.callCore("e2eeBackupDelete"));
      deps.showToast(t("chat_backup_deleted"));
      await reload();
    } catch (failure) {
      deps.showToast(errorText(failure), true);
    } finally {
      setBusy(false);
    }
  };

  let body;
  if (load.stage === "loading") body = <Spinner />;
  else if (load.stage === "failed")
    body = (
      <div class="dialog-failed">
        <p class="dialog-error">{load.error}</p>
        <button onClick={() => void reload()}>{t("retry")}</button>
      </div>
    );
  else {
    const { status } = load;
    body = (
      <>
        <div class="backup-status">
          <span>{t("chat_backup_status")}</span>
          <span class="backup-status-value">
            {status.exists ? localDateTime(status.updatedAt) : t("chat_backup_none")}
          </span>
        </div>
        <section class="backup-restore">
          <h3>{t("chat_backup_restore")}</h3>
          <p class="dialog-note">{t("chat_backup_restore_hint")}</p>
          <textarea
            class="recovery-key"
            rows={2}
            value={key}
            placeholder={t("chat_backup_key_placeholder")}
            spellcheck={false}
            autocomplete="off"
            autocapitalize="off"
            autocorrect="off"
            onInput={(event) => setKey((event.target as HTMLTextAreaElement).value)}
          />
          <button
            class="primary restore-action"
            disabled={busy || key.trim() === ""}
            onClick={() => void restore()}
          >
            {t("chat_backup_restore_action")}
          </button>
        </section>
        {status.exists && (
          <section class="backup-delete">
            {confirming ? (
              <div class="confirm" role="alertdialog">
                <h3>{t("chat_backup_delete")}</h3>
                <p>{t("chat_backup_delete_hint")}</p>
                <div class="update-buttons">
                  <button onClick={() => setConfirming(false)}>{t("cancel")}</button>
                  <button class="danger confirm-yes" onClick={() => void remove()}>
                    {t("confirm")}
                  </button>
                </div>
              </div>
            ) : (
              <>
                <button class="danger delete-action" disabled={busy} onClick={() => setConfirming(true)}>
                  {t("chat_backup_delete")}
                </button>
                <p class="dialog-note">{t("chat_backup_delete_hint")}</p>
              </>
            )}
          </section>
        )}
      </>
    );
  }

  return (
    <Dialog title={t("chat_backup_title")} onClose={close} className="e2ee-dialog chat-backup">
      <p class="dialog-note">{t("chat_backup_intro")}</p>
      {body}
      <div class="update-buttons">
        <button onClick={close}>{t("close")}</button>
      </div>
    </Dialog>
  );
}

import { useTranslate } from "../i18n/locale";
import { fillPlaceholders } from "../i18n/text";
import { useStore } from "../store/store";
import { Spinner } from "../ui/Spinner";
import { progressAmount, progressPercent } from "./progress";
import { updateStore as defaultUpdater, type Updater } from "./updater";

// The update dialog, mounted at the root on every route; it draws nothing while idle. A press outside
// dismisses it, except while the update downloads or installs.
export function UpdateDialog({ updater = defaultUpdater }: { updater?: Updater }) {
  const t = useTranslate();
  const state = useStore(updater.store, (value) => value);
  if (state.stage === "idle") return null;
  const busy = state.stage === "downloading" || state.stage === "installing";
  const dismiss = () => updater.dismiss();

  let body;
  if (state.stage === "checking") {
    body = (
      <>
        <h2>{t("check_updates")}</h2>
        <div class="update-checking">
          <Spinner />
          <p>{t("update_checking")}</p>
        </div>
        <div class="update-buttons">
          <button onClick={dismiss}>{t("cancel")}</button>
        </div>
      </>
    );
  } else if (state.stage === "uptodate") {
    body = (
      <>
        <h2>{t("check_updates")}</h2>
        <p>{fillPlaceholders(t("update_uptodate"), state.currentVersion)}</p>
        <div class="update-buttons">
          <button onClick={dismiss}>{t("close")}</button>
        </div>
      </>
    );
  } else if (state.stage === "available") {
    const notes = state.notes.trim();
    body = (
      <>
        <h2>{t("update_title")}</h2>
        <p>{fillPlaceholders(t("update_available"), state.version, state.currentVersion)}</p>
        {notes !== "" && <p class="update-notes">{notes}</p>}
        <div class="update-buttons">
          <button onClick={dismiss}>{t("update_later")}</button>
          <button class="primary" onClick={() => void updater.install()}>
            {t("update_now")}
          </button>
        </div>
        <button class="update-skip" onClick={() => updater.skipVersion()}>
          {t("update_skip")}
        </button>
      </>
    );
  } else if (busy) {
    const installing = state.stage === "installing";
    const percent = progressPercent(state.downloaded, state.total);
    body = (
      <>
        <h2>{fillPlaceholders(t("update_title_v"), state.version)}</h2>
        <p>{t(installing ? "update_installing" : "update_dont_close")}</p>
        <div
          class={percent === null ? "update-bar indeterminate" : "update-bar"}
          role="progressbar"
          aria-valuenow={percent === null ? undefined : Math.round(percent)}
        >
          <div class="update-bar-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
        </div>
        <p class="update-amount">
          {installing ? t("update_installing_short") : progressAmount(state.downloaded, state.total)}
        </p>
      </>
    );
  } else {
    body = (
      <>
        <h2>{t("update_failed")}</h2>
        <p class="update-error">{state.error}</p>
        <p class="update-hint">{t("update_failed_hint")}</p>
        <div class="update-buttons">
          <button onClick={dismiss}>{t("close")}</button>
        </div>
      </>
    );
  }

  return (
    <div class="modal-backdrop" onClick={busy ? undefined : dismiss}>
      <div class="update-dialog" role="dialog" aria-modal="true" onClick={(event) => event.stopPropagation()}>
        {body}
      </div>
    </div>
  );
}

import { useTranslate } from "../i18n/locale";
import { useStore } from "../store/store";
import { confirmStore } from "./confirmStore";
import { Dialog } from "./Dialog";

// Draws the open yes/no question; closing it any other way counts as "no".
export function ConfirmDialog() {
  const t = useTranslate();
  const pending = useStore(confirmStore, (state) => state.pending);
  if (!pending) return null;
  return (
    <Dialog onClose={() => pending.answer(false)} className="confirm-dialog">
      <p class="alert-text">{pending.text}</p>
      <div class="dialog-actions">
        <button onClick={() => pending.answer(false)}>{t("cancel")}</button>
        <button class="primary danger" onClick={() => pending.answer(true)}>
          {t("confirm")}
        </button>
      </div>
    </Dialog>
  );
}

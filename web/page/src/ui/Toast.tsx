import { useStore } from "../store/store";
import { useTranslate } from "../i18n/locale";
import { toastStore } from "./toastStore";

// The text is always rendered as text: toasts carry error lines from the network.
export function Toast() {
  const { text, alert } = useStore(toastStore.store, (state) => state);
  const t = useTranslate();
  if (text === "") return null;
  if (!alert) {
    return (
      <div class="toast" role="status" onClick={() => toastStore.dismiss()}>
        {text}
      </div>
    );
  }
  return (
    <div class="modal-backdrop" onClick={() => toastStore.dismiss()}>
      <div class="alert" role="alertdialog" aria-modal="true" onClick={(event) => event.stopPropagation()}>
        <p class="alert-text">{text}</p>
        <button class="primary" onClick={() => toastStore.dismiss()}>
          {t("confirm")}
        </button>
      </div>
    </div>
  );
}

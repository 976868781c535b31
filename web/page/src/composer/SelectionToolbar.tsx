import { useTranslate } from "../i18n/locale";
import { useStore } from "../store/store";
import { composer } from "./page";

// Replaces the composer in selection mode: the count, forward, delete, cancel.
export function SelectionToolbar() {
  const t = useTranslate();
  const count = useStore(composer.store, (state) => state.selection?.size ?? 0);
  return (
    <div class="selection-bar">
      <span class="selection-count">{count}</span>
      <button disabled={count === 0} onClick={() => composer.forwardSelection()}>
        {t("act_forward")}
      </button>
      <button class="danger" disabled={count === 0} onClick={() => void composer.deleteSelected()}>
        {t("act_delete")}
      </button>
      <button onClick={() => composer.endSelection()}>{t("cancel")}</button>
    </div>
  );
}

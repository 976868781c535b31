import { useState } from "preact/hooks";
import { useTranslate } from "../i18n/locale";

// A text edited in place: a button with " ✎" that turns into a field and "save".
export function EditableText(props: {
  label: string;
  value: string;
  empty?: string;
  multiline?: boolean;
  enabled: boolean;
  busy: boolean;
  save(value: string): Promise<boolean>;
}) {
  const t = useTranslate();
  const [editing, setEditing] = useState<string | null>(null);
  const onInput = (event: { currentTarget: { value: string } }) => setEditing(event.currentTarget.value);
  return (
    <div class="field">
      <span>{props.label}</span>
      {editing === null ? (
        <button
          class="edit-button multiline"
          disabled={!props.enabled || props.busy}
          onClick={() => setEditing(props.value)}
        >
          {props.value || props.empty} {props.enabled && "✎"}
        </button>
      ) : (
        <div class="edit-row">
          {props.multiline ? (
            <textarea class="text-input" rows={3} value={editing} onInput={onInput} />
          ) : (
            <input class="text-input" value={editing} onInput={onInput} />
          )}
          <button
            class="primary"
            disabled={props.busy}
            onClick={() => void props.save(editing).then((saved) => saved && setEditing(null))}
          >
            {t("save")}
          </button>
        </div>
      )}
    </div>
  );
}

import { useState } from "preact/hooks";
import { accountsStore } from "../accounts/accountsStore";
import { loadServerConfig, saveServerConfig } from "../config/serverConfig";
import { useTranslate } from "../i18n/locale";
import type { TextKey } from "../i18n/text";
import { session } from "../login/session";
import { Dialog } from "../ui/Dialog";
import {
  digitsOnly,
  formFromConfig,
  highlightedPreset,
  invalidUrlFields,
  presetForm,
  saveServerForm,
  withAddress,
  type ServerForm,
} from "./serverForm";

// Addresses are typed exactly: no spelling correction or automatic capitals.
const PLAIN_INPUT = {
  spellcheck: false,
  autocorrect: "off",
  autocapitalize: "off",
  autocomplete: "off",
} as const;

const FIELDS: ReadonlyArray<{ field: keyof ServerForm; label: TextKey }> = [
  { field: "serverIP", label: "server_address" },
  { field: "authUrl", label: "login_register_address" },
  { field: "imApiUrl", label: "sdk_api_address" },
  { field: "imWsUrl", label: "sdk_ws_address" },
  { field: "logLevel", label: "log_level" },
];

export function ServerConfigDialog({ close, onSaved }: { close: () => void; onSaved?: () => void }) {
  const t = useTranslate();
  const [form, setForm] = useState(() => formFromConfig(loadServerConfig()));
  const [error, setError] = useState<TextKey | null>(null);
  const invalid = invalidUrlFields(form);
  const preset = highlightedPreset(form);
  const isInvalid = (field: keyof ServerForm) => (invalid as string[]).includes(field);

  const edit = (field: keyof ServerForm, input: HTMLInputElement) => {
    setError(null);
    // A dropped character leaves the state as it was, so the field itself must lose it too.
    if (field === "logLevel") input.value = digitsOnly(input.value);
    const value = input.value;
    setForm(field === "serverIP" ? withAddress(form, value) : { ...form, [field]: value });
  };

  const save = () => {
    const result = saveServerForm(form, {
      save: saveServerConfig,
      signedInActiveUser: () =>
        session.isSignedIn() ? (accountsStore.activeAccount()?.userID ?? null) : null,
      updateServer: accountsStore.updateServer,
    });
    if (!result.ok) {
      setError(result.error);
      return;
    }
    close();
    onSaved?.();
  };

  return (
    <Dialog title={t("server_config")} onClose={close} className="server-dialog">
      <p class="dialog-note">{t("config_takes_effect")}</p>
      <div class="segmented">
        {(["ip", "domain"] as const).map((kind) => (
          <button
            key={kind}
            class={preset === kind ? "active" : ""}
            aria-pressed={preset === kind}
            onClick={() => setForm(presetForm(kind, form))}
          >
            {t(kind === "ip" ? "switch_to_ip" : "switch_to_domain")}
          </button>
        ))}
      </div>
      {FIELDS.map(({ field, label }) => (
        <label key={field} class="field">
          <span>{t(label)}</span>
          <input
            name={field}
            value={form[field]}
            inputMode={field === "logLevel" ? "numeric" : undefined}
            aria-invalid={isInvalid(field)}
            class={isInvalid(field) ? "invalid" : ""}
            onInput={(event) => edit(field, event.currentTarget)}
            {...PLAIN_INPUT}
          />
        </label>
      ))}
      {error && <p class="form-error">{t(error)}</p>}
      <div class="dialog-actions">
        <button onClick={close}>{t("cancel")}</button>
        <button class="primary" disabled={invalid.length > 0} onClick={save}>
          {t("save")}
        </button>
      </div>
    </Dialog>
  );
}

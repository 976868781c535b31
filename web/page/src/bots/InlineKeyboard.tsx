import { translate } from "../i18n/locale";
import "./bots.css";
import { shell } from "../shell/shell";
import { showToast } from "../ui/toastStore";
import { botApi } from "./botApi";
import { addressOf, keyboardOf, pressButton, type KeyboardTarget, type PressDeps } from "./keyboard";

const pressDeps: PressDeps = {
  openUrl: (url) => shell.opener.openUrl(url),
  callback: (call) => botApi.callback(call),
  failed: () => showToast(translate("bot_action_failed"), false),
};

// The bot's buttons under its message: one line of equally wide buttons per row.
export function InlineKeyboard(props: KeyboardTarget & { deps?: PressDeps }) {
  const rows = keyboardOf(props.message);
  if (!rows) return null;
  const deps = props.deps ?? pressDeps;
  return (
    <div class="inline-keyboard">
      {rows.map((row, rowIndex) => (
        <div class="inline-keyboard-row" key={rowIndex}>
          {row.map((button, index) => {
            const address = addressOf(button);
            return (
              <button
                key={index}
                class="inline-keyboard-button"
                title={address || undefined}
                onClick={() => void pressButton(button, props, deps)}
              >
                {button.text}
                {address !== "" && " ↗"}
              </button>
            );
          })}
        </div>
      ))}
    </div>
  );
}

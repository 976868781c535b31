import { useState } from "preact/hooks";
import { errorText } from "../errorText";
import { translate } from "../i18n/locale";
import type { TextKey } from "../i18n/text";
import { confirmDialog } from "./confirmStore";

// A pane's or dialog's actions: one busy flag that disables its buttons while an action runs, and an
// error line showing the last failure (cleared when the next action starts).
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  async function run(work: () => Promise<unknown>): Promise<boolean> {
    setBusy(true);
    setError("");
    try {
      await work();
      return true;
    } catch (failure) {
      setError(errorText(failure));
      return false;
    } finally {
      setBusy(false);
    }
  }
  /** Asks the yes/no question first; runs only after "yes". */
  async function runAfterYes(question: TextKey, work: () => Promise<unknown>): Promise<boolean> {
    if (!(await confirmDialog(translate(question)))) return false;
    return run(work);
  }
  return { busy, error, setError, run, runAfterYes };
}

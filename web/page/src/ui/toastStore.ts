import { createStore } from "../store/store";
import { browserTimers, type Timers } from "../time/timers";

export const TOAST_HIDE_MS = 3200;

// One message at a time: a transient toast that hides by itself, or an alert that waits for the user.
export function createToastStore(timers: Timers = browserTimers, hideAfterMs = TOAST_HIDE_MS) {
  const store = createStore({ text: "", alert: false });
  let hideTimer: unknown = null;
  const cancelTimer = () => {
    if (hideTimer !== null) timers.clearTimeout(hideTimer);
    hideTimer = null;
  };
  return {
    store,
    show(text: string, alert = false): void {
      if (text === "") return;
      cancelTimer();
      store.set({ text, alert });
      if (!alert) {
        hideTimer = timers.setTimeout(() => {
          hideTimer = null;
          store.set({ text: "", alert: false });
        }, hideAfterMs);
      }
    },
    dismiss(): void {
      cancelTimer();
      store.set({ text: "", alert: false });
    },
  };
}

export const toastStore = createToastStore();

export function showToast(text: string, alert = false): void {
  toastStore.show(text, alert);
}

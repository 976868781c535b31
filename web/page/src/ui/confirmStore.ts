import { createStore } from "../store/store";

interface PendingQuestion {
  text: string;
  answer: (yes: boolean) => void;
}

// One yes/no question at a time, drawn by the page (the shell has no yes/no command). A new question
// while one is open answers the old one "no".
export const confirmStore = createStore<{ pending: PendingQuestion | null }>({ pending: null });

export function confirmDialog(text: string): Promise<boolean> {
  confirmStore.get().pending?.answer(false);
  return new Promise((resolve) => {
    const pending: PendingQuestion = {
      text,
      answer: (yes) => {
        if (confirmStore.get().pending === pending) confirmStore.set({ pending: null });
        resolve(yes);
      },
    };
    confirmStore.set({ pending });
  });
}

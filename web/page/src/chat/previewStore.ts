import { createStore } from "../store/store";

export const PREVIEW_KEYS_KEPT = 500;

export const previewKey = (conversationID: string, clientMsgID: string) => `${conversationID}/${clientMsgID}`;

// Previews of conversations whose latest message shows nothing by itself (an edit, a bot signal).
export function createPreviewStore() {
  const store = createStore<{ byKey: Readonly<Record<string, string>> }>({ byKey: {} });
  return {
    store,
    get: (key: string): string | undefined => store.get().byKey[key],
    set(key: string, text: string): void {
      const held = store.get().byKey;
      const base = Object.keys(held).length > PREVIEW_KEYS_KEPT ? {} : held;
      store.set({ byKey: { ...base, [key]: text } });
    },
  };
}

export type PreviewStore = ReturnType<typeof createPreviewStore>;

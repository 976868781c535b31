import type { SelfInfo } from "../login/session";
import { createStore } from "../store/store";

export type ConnectState = "idle" | "connecting" | "connected" | "failed";
export type SyncState = "idle" | "loading" | "success" | "failed";

export interface SelfState {
  selfInfo: SelfInfo;
  connectState: ConnectState;
  syncState: SyncState;
  progress: number;
  /** True while the sign-in screen signs an account in. */
  isLogining: boolean;
}

const initial = (): SelfState => ({
  selfInfo: {},
  connectState: "idle",
  syncState: "idle",
  progress: 0,
  isLogining: false,
});

// The signed-in user's own record with the connection and sync state.
export function createSelfStore() {
  const store = createStore<SelfState>(initial());
  return {
    store,
    // Field by field: an update that names only the nickname keeps the face address.
    mergeSelfInfo: (info: SelfInfo) => store.set({ selfInfo: { ...store.get().selfInfo, ...info } }),
    setConnectState: (connectState: ConnectState) => store.set({ connectState }),
    setSyncState: (syncState: SyncState) => store.set({ syncState }),
    setProgress: (progress: number) => store.set({ progress }),
    setLogining: (isLogining: boolean) => store.set({ isLogining }),
    reset: () => store.set(initial()),
  };
}

export type SelfStore = ReturnType<typeof createSelfStore>;

export const selfStore: SelfStore = createSelfStore();

import type { SelfInfo } from "../login/session";
import { createStore } from "../store/store";

export type ConnectState = "idle" | "connecting" | "connected" | "failed";
export type SyncState = "idle" | "loading" | "success" | "failed";

export interface SelfState {
  selfInfo: SelfInfo;
  connectState: ConnectState;
  syncState: SyncState;
  progress: number;
  unreadCount: number;
  isLogining: boolean;
}

const initialSelf = (): SelfState => ({
  selfInfo: {},
  connectState: "idle",
  syncState: "idle",
  progress: 0,
  unreadCount: 0,
  isLogining: false,
});

// The signed-in user's own record, the connection and sync state, and the core's total unread count.
export function createSelfStore() {
  const store = createStore<SelfState>(initialSelf());
  return {
    store,
    mergeSelfInfo(info: SelfInfo): void {
      store.set({ selfInfo: { ...store.get().selfInfo, ...info } });
    },
    setConnectState: (connectState: ConnectState) => store.set({ connectState }),
    setSyncState: (syncState: SyncState) => store.set({ syncState }),
    setProgress: (progress: number) => store.set({ progress }),
    setUnreadCount: (unreadCount: number) => store.set({ unreadCount }),
    setIsLogining: (isLogining: boolean) => store.set({ isLogining }),
    selfID: () => String(store.get().selfInfo.userID ?? ""),
    reset: () => store.set(initialSelf()),
  };
}

export type SelfStore = ReturnType<typeof createSelfStore>;

export const selfStore = createSelfStore();

import { session } from "../login/session";
import { createStore } from "../store/store";

/**
 * Code loaded once on first need: `load` starts it or answers the load under way, and the store holds
 * the module once it is there. A failed load is tried again by the next call.
 */
export function createModuleLoader<T>(load: () => Promise<T>) {
  const store = createStore<{ module: T | null }>({ module: null });
  let loading: Promise<T> | null = null;
  return {
    store,
    load(): Promise<T> {
      loading ??= load().then(
        (module) => {
          store.set({ module });
          return module;
        },
        (failure: unknown) => {
          loading = null;
          throw failure;
        },
      );
      return loading;
    },
  };
}

export type SignedInModule = typeof import("../main/signedIn");

// The chat screen with the stores that join the session for it: the sign-in screen needs none of it,
// so it loads apart from the first screen, and every sign-in waits until its stores have joined.
export const signedInScreen = createModuleLoader<SignedInModule>(() =>
  import("../main/signedIn").then((module) => {
    module.wireSignedIn();
    return module;
  }),
);

session.loadPartsWith(() => signedInScreen.load());

import type { Account, Result } from "../accounts/accounts";

export type BootState = "restoring" | "authed" | "anonymous";

// The restore runs once per page load: the root component may mount again and reuses the same answer.
export function createBoot(restore: (account: Account) => Promise<Result<Account>>) {
  let restoring: Promise<BootState> | null = null;
  return {
    initialState(active: Account | undefined): BootState {
      return active ? "restoring" : "anonymous";
    },
    restore(active: Account): Promise<BootState> {
      restoring ??= restore(active).then(
        (result) => (result.ok ? "authed" : "anonymous"),
        () => "anonymous" as const,
      );
      return restoring;
    },
  };
}

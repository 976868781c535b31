import { errorText, speaksOfNetwork } from "../errorText";
import { CoreErrorCode } from "./contract";

export const RETRY_PAUSE_MS = 1_200;

// A send or upload failure worth one more try after a reconnect: the core's network error (the link
// closed under it) or network timeout, or a text that speaks of a timeout or the network. A send tried
// again never reaches the server twice: the core first waits for the sync after the reconnect.
export function isRetryable(failure: unknown): boolean {
  const code =
    failure !== null && typeof failure === "object"
      ? (failure as Record<string, unknown>).errCode
      : undefined;
  return (
    code === CoreErrorCode.network ||
    code === CoreErrorCode.networkTimeout ||
    speaksOfNetwork(errorText(failure))
  );
}

export interface RetryDeps {
  /** Asks for a reconnect with the reason and settles when it is done (or folded into one). */
  reconnect: (reason: string) => Promise<unknown> | null;
  sleep: (ms: number) => Promise<void>;
  log: (line: string) => void;
}

// Runs the attempt; a retryable failure reconnects, waits 1,200 ms and runs it once more.
export async function retryAfterReconnect<T>(
  attempt: () => Promise<T>,
  reason: string,
  deps: RetryDeps,
  retryLine: string,
): Promise<T> {
  try {
    return await attempt();
  } catch (failure) {
    if (!isRetryable(failure)) throw failure;
    deps.log(retryLine);
    await deps.reconnect(reason);
    await deps.sleep(RETRY_PAUSE_MS);
    return await attempt();
  }
}

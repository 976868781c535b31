import { vi } from "vitest";

/** Waits for real sockets and the worker; generous, since tests share a busy machine. */
export const until = <T>(check: () => T | Promise<T>) => vi.waitFor(check, { timeout: 15_000, interval: 20 });

// The page's one thread also answers the exports: work on something large gives the other tasks a turn
// between its steps, so no call waits for all of it.

/** Resolves in a later task, after whatever waits for the thread now. */
export const nextTurn = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

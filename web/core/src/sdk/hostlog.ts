// The host log hook: a diagnostic line handed to the page's `zqLog`, formatted like printf. The page
// prefixes these lines with "core: " in its own log.

/** Formats %s, %d, %v and %% the way the core's log lines use them. */
export function formatLine(format: string, ...args: unknown[]): string {
  let next = 0;
  return format.replace(/%[sdvq%]/g, (verb) => {
    if (verb === "%%") return "%";
    if (next >= args.length) return `%!${verb.slice(1)}(MISSING)`;
    const value = args[next++];
    if (verb === "%d") return typeof value === "number" ? String(Math.trunc(value)) : String(value);
    if (verb === "%q") return JSON.stringify(String(value));
    return typeof value === "string" ? value : value instanceof Error ? value.message : String(value);
  });
}

export type HostLog = (format: string, ...args: unknown[]) => void;

/** A host log that calls `zqLog` on the given global object when it exists and is a function. */
export function hostLogOn(global: object): HostLog {
  return (format, ...args) => {
    try {
      const hook = (global as { zqLog?: unknown }).zqLog;
      if (typeof hook === "function") hook(formatLine(format, ...args));
    } catch {
      // The page's log is a comfort: a failing hook never disturbs the core.
    }
  };
}

// The one place where the page meets the native shell's IPC. The shell's document-start script
// defines `globalThis.__ZELQUIN_IPC__.invoke(command, args, options)`, which returns a promise that
// resolves with the command's JSON result or rejects with its error text (a plain string).
// Commands whose names begin "plugin:" go to the shell's plugins; all others to the native commands.

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export type Invoke = (
  command: string,
  args?: Record<string, unknown>,
  options?: InvokeOptions,
) => Promise<unknown>;

interface ShellIpcGlobal {
  invoke: Invoke;
}

export const SHELL_IPC_GLOBAL = "__ZELQUIN_IPC__";

// Looks the shell's function up at call time, so a page loaded before the script ran still finds it.
export const shellInvoke: Invoke = (command, args = {}, options) => {
  const bridge = (globalThis as Record<string, unknown>)[SHELL_IPC_GLOBAL] as ShellIpcGlobal | undefined;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(`native shell not available for ${command}`);
  }
  return bridge.invoke(command, args, options);
};

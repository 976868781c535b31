// The one place where the page meets the native shell's IPC. The shell's document-start script
// defines `globalThis.__ZELQUIN_INTERNALS__.invoke(command, args, options)`, which returns a promise that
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
  /** The development server `make run` points the program at; null in an ordinary run. */
  devServer?: string | null;
  /** Registers a page callback the shell can run later; answers its id. */
  transformCallback?: (callback: (message: unknown) => void, once?: boolean) => number;
  unregisterCallback?: (id: number) => void;
}

// A channel carries a command's stream of messages back to the page (the updater's download progress).
// It travels in the command's arguments as CHANNEL_PREFIX followed by the callback id.
export const CHANNEL_PREFIX = "__CHANNEL__:";

export interface Channel {
  /** The argument value naming this channel. */
  readonly token: string;
  close(): void;
}

export type OpenChannel = (onMessage: (message: unknown) => void) => Channel;

export const SHELL_IPC_GLOBAL = "__ZELQUIN_INTERNALS__";

function shellBridge(): ShellIpcGlobal | undefined {
  return (globalThis as Record<string, unknown>)[SHELL_IPC_GLOBAL] as ShellIpcGlobal | undefined;
}

// Looks the shell's function up at call time, so a page loaded before the script ran still finds it.
export const shellInvoke: Invoke = (command, args = {}, options) => {
  const bridge = shellBridge();
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(`native shell not available for ${command}`);
  }
  return bridge.invoke(command, args, options);
};

// Without the shell there is nobody to send messages, so the channel stays silent.
export const shellOpenChannel: OpenChannel = (onMessage) => {
  const bridge = shellBridge();
  if (!bridge || typeof bridge.transformCallback !== "function") {
    return { token: `${CHANNEL_PREFIX}0`, close: () => undefined };
  }
  const id = bridge.transformCallback(onMessage);
  return {
    token: `${CHANNEL_PREFIX}${id}`,
    close: () => bridge.unregisterCallback?.(id),
  };
};

// The server address a development run (`make run`) asks for; none in an ordinary run.
export function shellDevServer(): string | null {
  const address = shellBridge()?.devServer;
  return typeof address === "string" && address.trim() !== "" ? address.trim() : null;
}

import {
  CHANNEL_PREFIX,
  shellInvoke,
  shellOpenChannel,
  type Invoke,
  type OpenChannel,
} from "../ipc/transport";

// The desktop shell's own plugin commands the page uses, called as "plugin:<plugin>|<command>" through
// the same invoke function as the native commands. Window commands name the only window, "main".
// Elements carrying this attribute (value "true": direct presses only; "deep": the whole subtree;
// "false": never) move the window when pressed; the shell's page script does the moving.
export const DRAG_REGION_ATTRIBUTE = "data-zelquin-drag-region";

const MAIN_WINDOW = { label: "main" };

/** The updater's answer when a newer release is offered (null when none). */
export interface UpdateMetadata {
  /** Handle of the pending update, passed back to download it or to drop it. */
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

/** One message of the download channel. */
export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: undefined };

export function createShell(invoke: Invoke, openChannel: OpenChannel) {
  const plugin = <T>(name: string, args: Record<string, unknown> = {}) =>
    invoke(`plugin:${name}`, args) as Promise<T>;
  return {
    window: {
      minimize: () => plugin<null>("window|minimize", MAIN_WINDOW),
      toggleMaximize: () => plugin<null>("window|toggle_maximize", MAIN_WINDOW),
      close: () => plugin<null>("window|close", MAIN_WINDOW),
      isMaximized: () => plugin<boolean>("window|is_maximized", MAIN_WINDOW),
      isFocused: () => plugin<boolean>("window|is_focused", MAIN_WINDOW),
      startDragging: () => plugin<null>("window|start_dragging", MAIN_WINDOW),
    },
    event: {
      // The shell calls the handler with {event, id, payload}; the answer stops listening.
      async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
        const channel = openChannel((message) => handler((message as { payload?: unknown } | null)?.payload));
        const id = Number(channel.token.slice(CHANNEL_PREFIX.length));
        try {
          await invoke("plugin:event|listen", { event, handler: id });
        } catch (failure) {
          channel.close();
          throw failure;
        }
        return () => {
          invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => undefined);
          channel.close();
        };
      },
    },
    opener: {
      /** Hands a web address to the desktop's default program (the shell checks it first). */
      openUrl: (url: string) => plugin<null>("opener|open_url", { url }),
    },
    notification: {
      isPermissionGranted: () => plugin<boolean>("notification|is_permission_granted"),
    },
    os: {
      /** "linux", "windows", "macos", … */
      type: () => plugin<string>("os|os_type"),
      version: () => plugin<string>("os|version"),
      hostname: () => plugin<string | null>("os|hostname"),
    },
    app: {
      version: () => plugin<string>("app|version"),
    },
    updater: {
      // The release document must not come from a cache: a stale one would hide a new release.
      check: () =>
        invoke("plugin:updater|check", {
          headers: { "Cache-Control": "no-cache" },
        }) as Promise<UpdateMetadata | null>,
      // Resolves only when installing did not end the process.
      async downloadAndInstall(rid: number, onEvent: (event: UpdateDownloadEvent) => void): Promise<void> {
        const channel = openChannel((message) => onEvent(message as UpdateDownloadEvent));
        try {
          await invoke("plugin:updater|download_and_install", { rid, onEvent: channel.token });
        } finally {
          channel.close();
        }
      },
    },
    resources: {
      close: (rid: number) => plugin<null>("resources|close", { rid }),
    },
    process: {
      restart: () => plugin<null>("process|restart"),
    },
  };
}

export type Shell = ReturnType<typeof createShell>;

let transport: Invoke = shellInvoke;
let channels: OpenChannel = shellOpenChannel;

// The page-wide instance. Tests point it at a fake with setShellTransport.
export const shell: Shell = createShell(
  (command, args, options) => transport(command, args, options),
  (onMessage) => channels(onMessage),
);

export function setShellTransport(invoke: Invoke | null, openChannel?: OpenChannel): void {
  transport = invoke ?? shellInvoke;
  channels = openChannel ?? shellOpenChannel;
}

import { shellInvoke, type Invoke } from "../ipc/transport";

// The desktop shell's own plugin commands the page uses, called as "plugin:<plugin>|<command>" through
// the same invoke function as the native commands. Window commands name the only window, "main".
// Elements carrying this attribute (value "true": direct presses only; "deep": the whole subtree;
// "false": never) move the window when pressed; the shell's page script does the moving.
export const DRAG_REGION_ATTRIBUTE = "data-zelquin-drag-region";

const MAIN_WINDOW = { label: "main" };

export function createShell(invoke: Invoke) {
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
    os: {
      /** "linux", "windows", "macos", … */
      type: () => plugin<string>("os|os_type"),
      version: () => plugin<string>("os|version"),
      hostname: () => plugin<string | null>("os|hostname"),
    },
    app: {
      version: () => plugin<string>("app|version"),
    },
  };
}

export type Shell = ReturnType<typeof createShell>;

let transport: Invoke = shellInvoke;

// The page-wide instance. Tests point it at a fake with setShellTransport.
export const shell: Shell = createShell((command, args, options) => transport(command, args, options));

export function setShellTransport(invoke: Invoke | null): void {
  transport = invoke ?? shellInvoke;
}

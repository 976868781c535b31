import type { Invoke } from "../ipc/transport";

// A stand-in for the desktop shell's plugins: a window that remembers its state and fixed OS facts.
export class FakeShell {
  readonly calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  maximized = false;
  minimized = false;
  closed = false;
  osType = "linux";
  osVersion = "12";
  hostname: string | null = "desk-01";
  appVersion = "0.2.26";
  /** Commands that reject with this text instead of answering. */
  readonly failing = new Map<string, string>();

  readonly invoke: Invoke = async (command, args = {}) => {
    this.calls.push({ command, args });
    const failure = this.failing.get(command);
    if (failure !== undefined) throw failure;
    switch (command) {
      case "plugin:window|minimize":
        this.minimized = true;
        return null;
      case "plugin:window|toggle_maximize":
        this.maximized = !this.maximized;
        return null;
      case "plugin:window|close":
        this.closed = true;
        return null;
      case "plugin:window|is_maximized":
        return this.maximized;
      case "plugin:window|is_focused":
        return true;
      case "plugin:window|start_dragging":
        return null;
      case "plugin:os|os_type":
        return this.osType;
      case "plugin:os|version":
        return this.osVersion;
      case "plugin:os|hostname":
        return this.hostname;
      case "plugin:app|version":
        return this.appVersion;
      default:
        throw `Command ${command} not allowed by ACL`;
    }
  };

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }
}

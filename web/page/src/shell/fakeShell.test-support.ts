import { CHANNEL_PREFIX, type Invoke, type OpenChannel } from "../ipc/transport";
import type { UpdateDownloadEvent, UpdateMetadata } from "./shell";

/** A download the fake updater has started; the test sends its messages and ends it. */
export interface FakeDownload {
  rid: number;
  send(event: UpdateDownloadEvent): void;
  finish(): void;
  fail(text: string): void;
}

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
  /** The release the updater offers (null: none). Each check hands out a fresh handle. */
  offer: { version: string; body: string | null } | null = null;
  /** Replaces the updater's check answer (for answers a test holds back). */
  checkAnswer: (() => Promise<UpdateMetadata | null>) | null = null;
  /** Handles given to the page and not yet closed, and those it closed. */
  readonly openHandles = new Set<number>();
  readonly closedHandles: number[] = [];
  readonly downloads: FakeDownload[] = [];
  restarts = 0;
  private nextRid = 1;
  private nextChannel = 1;
  private readonly channels = new Map<string, (message: unknown) => void>();

  readonly openChannel: OpenChannel = (onMessage) => {
    const token = `${CHANNEL_PREFIX}${this.nextChannel++}`;
    this.channels.set(token, onMessage);
    return { token, close: () => this.channels.delete(token) };
  };

  /** Answers one check with the current offer, as the updater would. */
  metadata(): UpdateMetadata | null {
    if (!this.offer) return null;
    const rid = this.nextRid++;
    this.openHandles.add(rid);
    return {
      rid,
      currentVersion: this.appVersion,
      version: this.offer.version,
      date: null,
      body: this.offer.body,
      rawJson: { version: this.offer.version },
    };
  }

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
      case "plugin:updater|check":
        return this.checkAnswer ? await this.checkAnswer() : this.metadata();
      case "plugin:updater|download_and_install":
        return await this.startDownload(Number(args.rid), String(args.onEvent));
      case "plugin:resources|close":
        this.openHandles.delete(Number(args.rid));
        this.closedHandles.push(Number(args.rid));
        return null;
      case "plugin:process|restart":
        this.restarts++;
        return null;
      default:
        throw `Command ${command} not allowed by ACL`;
    }
  };

  private startDownload(rid: number, channelToken: string): Promise<null> {
    return new Promise((resolve, reject) => {
      this.downloads.push({
        rid,
        send: (event) => this.channels.get(channelToken)?.(event),
        finish: () => resolve(null),
        fail: (text) => reject(text),
      });
    });
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }
}

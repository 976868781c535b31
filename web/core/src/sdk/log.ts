// The core's log: level-filtered lines with the operation id, written to the console. Debug lines (every
// call, result and event) carry tokens and decrypted text, so they exist only in development builds.
import type { LogFields, Logger } from "../connection/events.ts";

export const LOG_MODULE = "im-sdk-core";

export interface LogSettings {
  // 1 fatal … 5 info, 6 debug, as configured by `initSDK`.
  level: number;
  standardOutput: boolean;
  // Only a development build may write debug lines.
  development: boolean;
}

export type LogSink = (level: "debug" | "info" | "warn" | "error", line: string) => void;

const consoleSink: LogSink = (level, line) => console[level === "debug" ? "log" : level](line);

const LEVELS = { error: 2, warn: 3, info: 4, debug: 6 } as const;

export class CoreLog implements Logger {
  private settings: LogSettings;

  constructor(
    settings: Partial<LogSettings> = {},
    private readonly sink: LogSink = consoleSink,
  ) {
    this.settings = { level: 5, standardOutput: false, development: false, ...settings };
  }

  configure(settings: Partial<LogSettings>): void {
    this.settings = { ...this.settings, ...settings };
  }

  get debugEnabled(): boolean {
    return this.settings.development && this.settings.level >= LEVELS.debug;
  }

  debug(operationID: string, msg: string, fields?: LogFields): void {
    if (this.debugEnabled) this.write("debug", operationID, msg, fields);
  }
  info(operationID: string, msg: string, fields?: LogFields): void {
    this.write("info", operationID, msg, fields);
  }
  warn(operationID: string, msg: string, fields?: LogFields): void {
    this.write("warn", operationID, msg, fields);
  }
  error(operationID: string, msg: string, fields?: LogFields): void {
    this.write("error", operationID, msg, fields);
  }

  private write(level: keyof typeof LEVELS, operationID: string, msg: string, fields?: LogFields): void {
    if (!this.settings.standardOutput || this.settings.level < LEVELS[level]) return;
    let rest = "";
    if (fields) {
      try {
        rest = " " + JSON.stringify(fields);
      } catch {
        rest = " {unprintable fields}";
      }
    }
    this.sink(level, `[${LOG_MODULE}] ${level.toUpperCase()} ${operationID} ${msg}${rest}`);
  }
}

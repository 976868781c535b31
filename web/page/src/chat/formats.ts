// Times, durations and sizes as the thread and the conversation list show them.

// Building a locale's formatter is the costly part of formatting (about a millisecond in Chromium), and
// the list and the thread format hundreds of times per render: one formatter per locale and style.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatterOf(locale: string | undefined, style: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale ?? ""}|${JSON.stringify(style)}`;
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(locale, style);
    formatters.set(key, formatter);
  }
  return formatter;
}

const CLOCK: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };

// The first formatter also loads the locale's data (tens of milliseconds): built while the page is idle,
// before the conversation list's first render needs it.
const whenIdle: (task: () => void) => unknown = globalThis.requestIdleCallback ?? setTimeout;
whenIdle(() => formatterOf(undefined, CLOCK));

export function formatClock(ms: number, locale?: string): string {
  return formatterOf(locale, CLOCK).format(ms);
}

const startOfDay = (date: Date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();

/** The local midnight starting the day of a time. */
export const dayOf = (ms: number) => startOfDay(new Date(ms));

export function isSameDay(a: number, b: number): boolean {
  return dayOf(a) === dayOf(b);
}

const DAY: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };
const DAY_AND_YEAR: Intl.DateTimeFormatOptions = { ...DAY, year: "numeric" };

export function formatDay(ms: number, now: number = Date.now(), locale?: string): string {
  const day = new Date(ms);
  const today = new Date(now);
  if (startOfDay(day) === startOfDay(today)) return "Today";
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (startOfDay(day) === yesterday.getTime()) return "Yesterday";
  const sameYear = day.getFullYear() === today.getFullYear();
  return formatterOf(locale, sameYear ? DAY : DAY_AND_YEAR).format(day);
}

export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(bytes: number | undefined | null): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes <= 0) return "0 B";
  const power = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = bytes / 1024 ** power;
  const shown = value >= 10 || power === 0 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${UNITS[power]}`;
}

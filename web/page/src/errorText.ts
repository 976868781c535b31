import type { TextKey } from "./i18n/text";

function field(value: object, name: string): unknown {
  return (value as Record<string, unknown>)[name];
}

function nonEmptyText(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

function nonZeroCode(value: unknown): boolean {
  return value !== undefined && value !== null && value !== 0 && value !== "" && value !== "0";
}

// One display line for any thrown value or IM core error record.
export function errorText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value !== null && typeof value === "object") {
    const code = field(value, "errCode");
    const errMsg = nonEmptyText(field(value, "errMsg"));
    if (errMsg !== null) return nonZeroCode(code) ? `${errMsg} (code ${String(code)})` : errMsg;
    if (nonZeroCode(code)) return `error code ${String(code)}`;
    const message = nonEmptyText(field(value, "message"));
    if (message !== null) return message;
  }
  let form: string;
  try {
    form = String(value);
  } catch {
    form = "[object Object]";
  }
  if (form !== "[object Object]") return form.replace(/^Error:\s*/, "");
  try {
    const json = JSON.stringify(value);
    return json ? json : "unknown error";
  } catch {
    return "unknown error";
  }
}

/** Whether a failure's line speaks of a timeout or the network (a failure worth a try after a reconnect). */
export const speaksOfNetwork = (line: string): boolean => /timeout|network/i.test(line);

// A file's upload that failed names the part's address ("PUT <address> …"), which a person never reads.
const PART_UPLOAD = /\bPUT \S/;

// A send that failed because this desktop is not yet admitted by the primary phone, because the group
// was dismissed (the IM server's code 1206), because the user left it or was removed from it (1205;
// both also the core's own refusals), or because a file's upload stopped on the way or was refused, gets
// a plain line; every other failure maps to nothing.
export function sendFailureTextKey(line: string): TextKey | null {
  if (line.includes("waiting for the primary phone")) return "waiting_for_phone";
  if (line.endsWith("(code 1206)")) return "group_dismissed_send";
  if (line.endsWith("(code 1205)")) return "group_left_send";
  if (PART_UPLOAD.test(line)) return speaksOfNetwork(line) ? "upload_stopped_send" : "upload_refused_send";
  return null;
}

// A send's failure as a person reads it: the plain line where one is known, else the failure's own.
export function sendFailureWords(line: string, t: (key: TextKey) => string): string {
  const known = sendFailureTextKey(line);
  return known ? t(known) : line;
}

// What a person reads of a native failure: the native side prefixes its texts with the modules they
// passed through ("desktop_login: transport: Could not resolve host: …"); the prefixes go to the log
// with the whole line, the person sees the reason.
export function readableErrorText(value: unknown): string {
  return errorText(value).replace(/^(?:[a-z][a-z0-9_]*: )+(?=\S)/, "");
}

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

// The core's network error and network timeout, as `errorText` ends their lines.
const LINK_FAILURE = /\(code 1000[01]\)$/;

// Refusals of a send by a group that takes no message from the user: it was dismissed (the IM server's
// code 1206), the user left it or was removed from it (1205; both also the core's own refusals), or its
// posts are kept to its admins (1002, a channel's plain member).
const REFUSALS: ReadonlyArray<readonly [code: number, key: TextKey]> = [
  [1206, "group_dismissed_send"],
  [1205, "group_left_send"],
  [1002, "channel_post_refused"],
];

// A send that failed because this desktop is not yet admitted by the primary phone, because the group
// takes no message from the user, or because a file's upload stopped on the way or was refused, gets a
// plain line; so does a message left unsent (`unsent`: the line reports a failed message of the thread)
// because the link failed under it. Every other failure maps to nothing.
export function sendFailureTextKey(line: string, unsent = false): TextKey | null {
  if (line.includes("waiting for the primary phone")) return "waiting_for_phone";
  const refusal = REFUSALS.find(([code]) => line.endsWith(`(code ${code})`));
  if (refusal) return refusal[1];
  if (PART_UPLOAD.test(line)) return speaksOfNetwork(line) ? "upload_stopped_send" : "upload_refused_send";
  if (unsent && (LINK_FAILURE.test(line) || speaksOfNetwork(line))) return "send_no_connection";
  return null;
}

// A send's failure as a person reads it: the plain line where one is known, else the failure's own.
export function sendFailureWords(line: string, t: (key: TextKey) => string, unsent = false): string {
  const known = sendFailureTextKey(line, unsent);
  return known ? t(known) : line;
}

// What a person reads of a native failure: the native side prefixes its texts with the modules they
// passed through ("desktop_login: transport: Could not resolve host: …"); the prefixes go to the log
// with the whole line, the person sees the reason.
export function readableErrorText(value: unknown): string {
  return errorText(value).replace(/^(?:[a-z][a-z0-9_]*: )+(?=\S)/, "");
}

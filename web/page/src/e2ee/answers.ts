// Reading the encryption core's text answers for chat backups.

export const NO_RESPONSE = "no response from the encryption core";
export const UNEXPECTED_RESPONSE = "unexpected response from the encryption core";

export interface BackupStatus {
  exists: boolean;
  keyID: string;
  updatedAt: number;
}

export type RestoreOutcome = "ok" | "missing";

const answerText = (answer: unknown): string =>
  typeof answer === "string" ? answer : answer == null ? "" : String(answer);

// The answer as a JSON object, or the failure it reports.
function readObject(answer: unknown): Record<string, unknown> {
  const text = answerText(answer);
  if (text === "") throw new Error(NO_RESPONSE);
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(text);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error(text);
  const record = value as Record<string, unknown>;
  if (typeof record.error === "string" && record.error !== "") throw new Error(record.error);
  return record;
}

export function readBackupStatus(answer: unknown): BackupStatus {
  const record = readObject(answer);
  return {
    exists: record.exists === true,
    keyID: typeof record.keyID === "string" ? record.keyID : "",
    updatedAt: typeof record.updatedAt === "number" ? record.updatedAt : 0,
  };
}

export function readRestore(answer: unknown): RestoreOutcome {
  const record = readObject(answer);
  if (record.exists === false) return "missing";
  if (record.ok === true) return "ok";
  throw new Error(UNEXPECTED_RESPONSE);
}

export function readDelete(answer: unknown): void {
  const text = answerText(answer);
  if (text !== "") throw new Error(text);
}

/** A recovery key as typed or pasted: every white-space character removed. */
export const compactKey = (typed: string): string => typed.replace(/\s+/g, "");

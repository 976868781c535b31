// The answer record of every worker method.
import { errorMessage } from "./rpc.js";

export interface Answer {
  data: unknown;
  errCode: number;
  errMsg: string;
}

export const AnswerCode = { Ok: 0, Failed: 10001, NotFound: 10002, DatabaseDamaged: 10003 } as const;

/** A row the operation needed is not stored; the text names what was missing. */
export class NotFound extends Error {}

/** The operation could not run (bad arguments, no open database, a failed statement). */
export class OperationFailed extends Error {
  constructor(
    message: string,
    readonly code?: number,
  ) {
    super(message);
  }
}

/** Objects travel as their JSON text, and an operation with no result answers "{}". */
export function ok(result: unknown): Answer {
  let data = result;
  if (result === undefined || result === null) data = "{}";
  else if (typeof result === "object" && !(result instanceof ArrayBuffer)) data = JSON.stringify(result);
  return { data, errCode: AnswerCode.Ok, errMsg: "" };
}

export function failure(error: unknown): Answer {
  if (error instanceof NotFound) return { data: "{}", errCode: AnswerCode.NotFound, errMsg: error.message };
  const message = errorMessage(error);
  const code = (error as { code?: unknown }).code;
  const detail = typeof code === "number" ? { code, message } : { message };
  return { data: "{}", errCode: AnswerCode.Failed, errMsg: JSON.stringify(detail) };
}

/** What the page hands the IM core when the worker stopped answering. */
export const DATABASE_DAMAGED: Answer = {
  data: "",
  errCode: AnswerCode.DatabaseDamaged,
  errMsg: "database maybe damaged",
};

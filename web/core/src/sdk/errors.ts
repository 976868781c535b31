// The core's failure records: every failed export rejects with {errCode, errMsg, operationID}.
import { coreError, ErrArgs, ErrInternal, ImError } from "../connection/errors.ts";

export const ErrLoginRepeat = 10102;
export const LOGIN_REPEAT_TEXT = "User has logged in repeatedly";
export const LOGIN_SUPERSEDED_TEXT = "login superseded before it finished";
export const NOT_SUPPORTED_TEXT = "not supported by this IM core";
export const NOT_LOGGED_IN_TEXT = "not logged in";

export interface Rejection {
  errCode: number;
  errMsg: string;
  operationID: string;
}

export function rejection(operationID: string, error: ImError): Rejection {
  return { errCode: error.code ?? ErrInternal, errMsg: error.text, operationID };
}

export const loginRepeat = () => new ImError(ErrLoginRepeat, LOGIN_REPEAT_TEXT);
export const loginSuperseded = () => new ImError(ErrInternal, LOGIN_SUPERSEDED_TEXT);
export const notSupported = (name: string) => new ImError(ErrInternal, `${name}: ${NOT_SUPPORTED_TEXT}`);
export const badArgs = (detail: string) => coreError(ErrArgs, detail);
export const internal = (detail: string) => coreError(ErrInternal, detail);

/** Thrown inside an operation and turned into its rejection by the call convention. */
export class Failure extends Error {
  constructor(readonly error: ImError) {
    super(error.text);
  }
}

/** Unwraps a result or fails the operation with its error. */
export function must<T>(result: { ok: true; value: T } | { ok: false; error: ImError }): T {
  if (!result.ok) throw new Failure(result.error);
  return result.value;
}

// Errors of the IM core as values: a code with its fixed text and a detail, or a plain text without a
// code (the token-error reaction tells the two apart).
export class ImError {
  constructor(
    readonly code: number | undefined,
    readonly msg: string,
    readonly detail = "",
  ) {}

  static plain(text: string): ImError {
    return new ImError(undefined, text);
  }

  get text(): string {
    return this.detail ? `${this.msg} ${this.detail}` : this.msg;
  }

  toString(): string {
    return this.code === undefined ? this.text : `${this.code} ${this.text}`;
  }
}

export type Result<T> = { ok: true; value: T } | { ok: false; error: ImError };

export const ok = <T>(value: T): Result<T> => ({ ok: true, value });
export const fail = <T = never>(error: ImError): Result<T> => ({ ok: false, error });

export const ErrNetwork = 10000;
export const ErrNetworkTimeout = 10001;
export const ErrArgs = 10002;
export const ErrCtxDeadline = 10003;
export const ErrInternal = 10006;
export const ErrMsgDecompression = 10201;
export const ErrMsgBinaryDecoding = 10202;
export const ErrMsgTypeNotSupport = 10203;
export const ErrTokenKicked = 1506;

const texts: Record<number, string> = {
  [ErrNetwork]: "Network error",
  [ErrNetworkTimeout]: "Network timeout error",
  [ErrArgs]: "Invalid input arguments",
  [ErrCtxDeadline]: "Context deadline exceeded",
  [ErrInternal]: "Internal SDK error",
  [ErrMsgDecompression]: "Message decompression failed",
  [ErrMsgBinaryDecoding]: "Message binary WebSocket decoding failed",
  [ErrMsgTypeNotSupport]: "Message type not supported",
  [ErrTokenKicked]: "TokenKickedError",
};

// An error with one of the core's own codes, its fixed text and a detail.
export function coreError(code: number, detail = ""): ImError {
  return new ImError(code, texts[code] ?? "", detail);
}

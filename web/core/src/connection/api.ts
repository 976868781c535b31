// The REST routine: one JSON POST to the IM server's API with the IM token, answered by an
// `ApiResponse` envelope whose `data` is the result.
import type { Clock } from "./clock.ts";
import type { Context } from "./context.ts";
import { coreError, ErrArgs, ErrInternal, ErrNetwork, fail, ImError, ok, type Result } from "./errors.ts";
import { gunzip } from "./frames.ts";
import type { Logger, TokenErrorReaction } from "./events.ts";

export interface ApiResponse {
  errCode: number;
  errMsg: string;
  errDlt: string;
  data: unknown;
}

// The answer record a caller wants: its name (for error texts) and how to read it from `data`.
// A decode that throws is a failed decode.
export interface AnswerType<T> {
  readonly name: string;
  decode(data: unknown): T;
}

/** The answer taken as it comes: a record the caller reads field by field. */
export const anyRecord: AnswerType<Record<string, unknown>> = {
  name: "data",
  decode: (data) => data as Record<string, unknown>,
};

export interface ApiDeps {
  apiAddr: string;
  token: () => string;
  clock: Clock;
  log: Logger;
  tokenErrorReaction: TokenErrorReaction;
  fetch?: typeof fetch;
  timeoutMs?: number;
}

export type ApiPost = <T = undefined>(
  context: Context,
  path: string,
  request: unknown,
  answer?: AnswerType<T>,
) => Promise<Result<T | undefined>>;

const defaultTimeoutMs = 10_000;

function causeOf(error: unknown): string {
  if (error instanceof Error) {
    const cause = (error as { cause?: unknown }).cause;
    return cause instanceof Error ? `${error.message}: ${cause.message}` : error.message;
  }
  return String(error);
}

// Go's %q for the body in error texts.
const quoted = (text: string) => JSON.stringify(text);

export function createApiPost(deps: ApiDeps): ApiPost {
  const doFetch = deps.fetch ?? fetch;
  const limit = deps.timeoutMs ?? defaultTimeoutMs;

  return async function apiPost<T>(context: Context, path: string, request: unknown, answer?: AnswerType<T>) {
    const operationID = context.operationID;
    if (!operationID) return fail(coreError(ErrArgs, "call api operationID is empty"));

    let body: string;
    try {
      body = JSON.stringify(request ?? {});
    } catch (error) {
      return fail(coreError(ErrInternal, `json.Marshal(req) failed ${causeOf(error)}`));
    }

    // The whole exchange, answer body included, is limited; the caller's context ends it too.
    const abort = new AbortController();
    const [limited, cancel] = context.withTimeout(deps.clock, limit);
    const unsubscribe = limited.onDone((reason) => abort.abort(new Error(`context ${reason}`)));
    try {
      let httpRequest: Request;
      try {
        httpRequest = new Request(deps.apiAddr + path, {
          method: "POST",
          body,
          signal: abort.signal,
          headers: {
            operationID,
            token: deps.token(),
            "Content-Type": "application/json",
            "Accept-Encoding": "gzip",
          },
        });
      } catch (error) {
        return fail(coreError(ErrInternal, `sdk http.NewRequestWithContext failed ${causeOf(error)}`));
      }

      let response: Response;
      try {
        response = await doFetch(httpRequest);
      } catch (error) {
        return fail(
          coreError(ErrNetwork, `ApiPost http.Client.Do failed ${causeOf(abort.signal.reason ?? error)}`),
        );
      }

      let bytes: Uint8Array;
      try {
        bytes = new Uint8Array(await response.arrayBuffer());
        const encoding = response.headers.get("Content-Encoding") ?? "";
        // Browsers (and Node's fetch) unpack gzip themselves and keep the header, so only bytes that
        // still carry the gzip magic are unpacked here.
        if (encoding === "gzip") {
          if (bytes[0] === 0x1f && bytes[1] === 0x8b) bytes = await gunzip(bytes);
        } else if (encoding !== "") {
          deps.log.warn(operationID, "http response content encoding not supported", { encoding });
        }
      } catch (error) {
        return fail(coreError(ErrInternal, `io.ReadAll(ApiResponse) failed ${causeOf(error)}`));
      }

      const text = new TextDecoder().decode(bytes);
      let envelope: ApiResponse;
      try {
        envelope = readEnvelope(JSON.parse(text));
      } catch (error) {
        return fail(
          coreError(
            ErrInternal,
            `api ${path} json.Unmarshal(${quoted(text)}, *ApiResponse) failed ${causeOf(error)}`,
          ),
        );
      }

      if (envelope.errCode !== 0) {
        const error = new ImError(envelope.errCode, envelope.errMsg, envelope.errDlt);
        deps.tokenErrorReaction(operationID, error);
        return fail(error);
      }
      if (!answer || envelope.data === undefined || envelope.data === null) return ok(undefined);
      try {
        return ok(answer.decode(envelope.data));
      } catch (error) {
        const dataText = JSON.stringify(envelope.data);
        return fail(
          coreError(
            ErrInternal,
            `json.Unmarshal(${quoted(dataText)}, ${answer.name}) failed ${causeOf(error)}`,
          ),
        );
      }
    } finally {
      unsubscribe();
      cancel();
    }
  };
}

function readEnvelope(json: unknown): ApiResponse {
  if (typeof json !== "object" || json === null || Array.isArray(json)) throw new Error("not a JSON object");
  const record = json as Record<string, unknown>;
  const errCode = record.errCode ?? 0;
  if (typeof errCode !== "number" || !Number.isInteger(errCode)) throw new Error("errCode is not an integer");
  const text = (key: string) => {
    const value = record[key] ?? "";
    if (typeof value !== "string") throw new Error(`${key} is not a string`);
    return value;
  };
  return { errCode, errMsg: text("errMsg"), errDlt: text("errDlt"), data: record.data };
}

// REST routes of the IM server: POST with a JSON body and the IM token in the `token` header, answered
// with the {errCode, errMsg, errDlt, data} envelope.
import { gzipSync } from "node:zlib";
import type { DevContext } from "../server.ts";
import { jsonBody, type DevReply, type DevRequest } from "../router.ts";
import { omitZero } from "./json.ts";
import { ImError } from "./messaging.ts";
import { delay, type AnswerRules } from "./rules.ts";
import type { Json } from "./state.ts";

export interface Caller {
  userID: string;
  platformID: number;
}

export type RestHandler = (caller: Caller, body: Json) => unknown;

export function envelope(errCode: number, errMsg: string, data?: unknown, errDlt = ""): Json {
  return { errCode, errMsg, errDlt, ...(data === undefined ? {} : { data: omitZero(data) }) };
}

export class Rest {
  /** Whether the user's link is down: their calls get no answer at all (set by the gateway's owner). */
  linkDown: (userID: string) => boolean = () => false;

  constructor(
    private readonly context: DevContext,
    private readonly rules: AnswerRules,
  ) {}

  on(path: string, handler: RestHandler): void {
    this.context.router.on("POST", path, (request) => this.serve(path, request, handler));
  }

  private async serve(path: string, request: DevRequest, handler: RestHandler): Promise<DevReply> {
    const caller = this.context.imTokens.check(String(request.headers.token ?? ""));
    if (caller.ok && this.linkDown(caller.grant.userID)) return { cut: true };
    const answer = await this.answer(request, handler);
    const rule = this.rules.take(path);
    if (rule?.action === "drop")
      await new Promise<void>((resolve) => request.raw.socket.once("close", resolve));
    else if (rule) await delay(rule.delayMs);
    const text = JSON.stringify(answer);
    if (/\bgzip\b/.test(String(request.headers["accept-encoding"] ?? ""))) {
      return {
        headers: { "content-type": "application/json", "content-encoding": "gzip" },
        body: gzipSync(text),
      };
    }
    return { headers: { "content-type": "application/json" }, body: text };
  }

  private async answer(request: DevRequest, handler: RestHandler): Promise<Json> {
    const token = String(request.headers.token ?? "");
    const check = this.context.imTokens.check(token);
    if (!check.ok) return envelope(check.errCode, check.errMsg);
    if (!request.headers.operationid)
      return envelope(1001, "ArgsError", undefined, "header must have operationID");
    let body: Json;
    try {
      body = jsonBody(request);
    } catch (error) {
      return envelope(1001, "ArgsError", undefined, String(error));
    }
    try {
      const data = await handler({ userID: check.grant.userID, platformID: check.grant.platformID }, body);
      return envelope(0, "", data ?? {});
    } catch (error) {
      if (error instanceof ImError) return envelope(error.errCode, error.message);
      return envelope(500, "ServerInternalError", undefined, String(error));
    }
  }
}

// Typed readers for request bodies: a missing key is its zero value.
export const str = (body: Json, key: string): string =>
  typeof body[key] === "string" ? (body[key] as string) : "";
export const num = (body: Json, key: string): number =>
  typeof body[key] === "number" ? (body[key] as number) : 0;
export const bool = (body: Json, key: string): boolean => body[key] === true;
export const strs = (body: Json, key: string): string[] =>
  Array.isArray(body[key])
    ? (body[key] as unknown[]).filter((item): item is string => typeof item === "string")
    : [];
export const nums = (body: Json, key: string): number[] =>
  Array.isArray(body[key])
    ? (body[key] as unknown[]).filter((item): item is number => typeof item === "number")
    : [];
export const obj = (body: Json, key: string): Json =>
  typeof body[key] === "object" && body[key] !== null && !Array.isArray(body[key]) ? (body[key] as Json) : {};
// A wrapper value (`?str`, `?i32`, `?bool`): undefined when not given.
export const given = <T>(body: Json, key: string): T | undefined =>
  body[key] === undefined || body[key] === null ? undefined : (body[key] as T);

export function page<T>(list: T[], body: Json): T[] {
  const pagination = obj(body, "pagination");
  const show = num(pagination, "showNumber");
  const pageNumber = Math.max(num(pagination, "pageNumber"), 1);
  return show > 0 ? list.slice((pageNumber - 1) * show, pageNumber * show) : list;
}

export function requireArg(condition: unknown, text: string): void {
  if (!condition) throw new ImError(1001, `ArgsError: ${text}`);
}

// What every group of exports builds on: the logged-in session, argument readers, and REST calls
// answered with the server's data.
import { anyRecord } from "../../connection/api.ts";
import type { Context } from "../../connection/context.ts";
import { ErrInternal, ImError } from "../../connection/errors.ts";
import { badArgs, Failure, must, NOT_LOGGED_IN_TEXT } from "../errors.ts";
import type { ExportName } from "../exportNames.ts";
import { parseJson } from "../messaging.ts";
import type { ImCore, Session } from "../session.ts";

export type Args = unknown[];
export type Operation = (ctx: Context, args: Args) => Promise<unknown>;
export type Operations = Partial<Record<ExportName, Operation>>;
export type Row = Record<string, unknown>;

export const text = (value: unknown, what: string): string => {
  if (typeof value !== "string") throw new Failure(badArgs(`${what} must be a text`));
  return value;
};
export const record = (value: unknown, what: string) => parseJson<Record<string, unknown>>(value, what);
export const json = (value: unknown) => JSON.stringify(value ?? null);
export const EVERYTHING = { pageNumber: 1, showNumber: 10000 };

/** The slice of a list the page asked for by offset and count. */
export const pageOf = <T>(list: T[], offset: unknown, count: unknown): T[] =>
  list.slice(Number(offset ?? 0), Number(offset ?? 0) + Number(count ?? 0));

/** A local search: the request's keywords (lower case) and whether any of them is in one of the texts. */
export function keywordSearch(param: unknown): {
  search: Record<string, unknown>;
  matches: (...texts: unknown[]) => boolean;
} {
  const search = record(param, "search");
  const words = ((search.keywordList as string[] | undefined) ?? []).map((word) => word.toLowerCase());
  return {
    search,
    matches: (...texts) =>
      words.some((word) =>
        texts.some((value) =>
          String(value ?? "")
            .toLowerCase()
            .includes(word),
        ),
      ),
  };
}

export interface Kit {
  core: ImCore;
  session(): Session;
  // A REST call answered with the server's data (as JSON text, or picked out by `pick`).
  rest(
    path: string,
    body: (args: Args, s: Session) => unknown,
    pick?: (data: Record<string, unknown>) => unknown,
  ): Operation;
  // A REST call whose answer the page does not use.
  done(path: string, body: (args: Args, s: Session) => unknown): Operation;
  // A REST call inside an operation, answered with the server's data.
  ask(ctx: Context, s: Session, path: string, body: unknown): Promise<Record<string, unknown>>;
}

export function makeKit(core: ImCore): Kit {
  const session = (): Session => {
    const current = core.session;
    if (!current) throw new Failure(new ImError(ErrInternal, NOT_LOGGED_IN_TEXT));
    return current;
  };
  const ask = async (ctx: Context, s: Session, path: string, body: unknown) =>
    must(await s.api(ctx, path, body, anyRecord)) ?? {};
  const rest: Kit["rest"] = (path, body, pick) => async (ctx, args) => {
    const s = session();
    const data = await ask(ctx, s, path, body(args, s));
    return pick ? pick(data) : json(data);
  };
  return { core, session, rest, done: (path, body) => rest(path, body, () => undefined), ask };
}

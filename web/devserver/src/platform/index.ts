// The platform side of the devserver: desktop and dapp QR login, account login, user search, IM-token
// issuance, sessions and app configuration, with the wire forms the native sign-in module speaks.
import type { DevContext, DevModule } from "../server.ts";
import { jsonBody, type DevReply, type DevRequest } from "../router.ts";
import { phonePage } from "./phone.ts";
import { dappSignature, loadAuthSettings, md5Hex, readInitData, sameText, signInitData } from "./signing.ts";
import { PlatformState, type PlatformSession } from "./state.ts";

export interface Dapp {
  id: string;
  secret: string;
}

export interface PlatformOptions {
  // Dapps allowed to sign requests; by default the one in ZELQUIN_DAPP_ID / ZELQUIN_DAPP_SECRET, if any.
  dapps?: Dapp[];
  // Milliseconds since 1970; injectable so tests control expiry.
  now?: () => number;
  // `config` of /app_config/get; none by default (the page then keeps its setting).
  appConfig?: Record<string, unknown>;
  initDataKeyLabel?: string;
}

// Error codes of this stand-in (the page and the native side only read the messages).
const BAD_REQUEST = 1001;
const TOKEN_INVALID = 1501;
const LOGIN_FAILED = 20001;
const SIGNATURE_INVALID = 20002;
const REQUEST_TIME_WINDOW = 300;

export function ok(data?: unknown): DevReply {
  return { body: data === undefined ? { errCode: 0, errMsg: "" } : { errCode: 0, errMsg: "", data } };
}

export function failed(errCode: number, errMsg: string): DevReply {
  return { body: { errCode, errMsg, errDlt: "" } };
}

export type Body = Record<string, unknown>;

function readBody(request: DevRequest): Body | null {
  try {
    const value = jsonBody<unknown>(request);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Body) : null;
  } catch {
    return null;
  }
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function header(request: DevRequest, name: string): string | undefined {
  const value = request.headers[name];
  return Array.isArray(value) ? value[0] : value;
}

function defaultDapps(): Dapp[] {
  const id = process.env.ZELQUIN_DAPP_ID;
  const secret = process.env.ZELQUIN_DAPP_SECRET?.trim();
  return secret ? [{ id: (id ?? "").trim(), secret }] : [];
}

/** A platform route taking a JSON object body: anything else is refused as an Envelope error. */
export function jsonRoute(
  context: DevContext,
  path: string,
  handler: (body: Body, request: DevRequest) => DevReply | Promise<DevReply>,
): void {
  context.router.on("POST", path, (request) => {
    const body = readBody(request);
    return body === null ? failed(BAD_REQUEST, "request body is not a JSON object") : handler(body, request);
  });
}

/** A platform route that needs a platform session token (header `token`). */
export function signedInRoute(
  context: DevContext,
  path: string,
  handler: (body: Body, session: PlatformSession) => DevReply | Promise<DevReply>,
): void {
  jsonRoute(context, path, (body, request) => {
    const session = context.platformSessionOf?.(header(request, "token"));
    return session ? handler(body, session) : failed(TOKEN_INVALID, "token invalid");
  });
}

export function createPlatformModule(options: PlatformOptions = {}): DevModule {
  return (context) => {
    const nowMs = options.now ?? Date.now;
    const nowSeconds = () => Math.floor(nowMs() / 1000);
    const label = options.initDataKeyLabel ?? loadAuthSettings().initDataKeyLabel;
    const dapps = options.dapps ?? defaultDapps();
    const state = new PlatformState(context.users, context.imTokens, nowSeconds);
    const { router } = context;

    const route = (path: string, handler: (body: Body, request: DevRequest) => DevReply) =>
      jsonRoute(context, path, handler);

    context.platformSessionOf = (token) => state.sessionOf(token);
    const signedIn = (path: string, handler: (body: Body, session: PlatformSession) => DevReply) =>
      signedInRoute(context, path, handler);

    // Dapp routes: the signature over the raw body must match a known dapp's secret.
    const signed = (path: string, handler: (body: Body, dapp: Dapp) => DevReply) =>
      route(path, (body, request) => {
        const dappId = header(request, "dapp_id") ?? "";
        const requestTime = header(request, "request_time") ?? "";
        const dapp = dapps.find((candidate) => candidate.id === dappId);
        if (!dapp) return failed(SIGNATURE_INVALID, "unknown dapp");
        if (
          !/^\d+$/.test(requestTime) ||
          Math.abs(nowSeconds() - Number(requestTime)) > REQUEST_TIME_WINDOW
        ) {
          return failed(SIGNATURE_INVALID, "request_time out of range");
        }
        const expected = dappSignature(dapp.id, dapp.secret, requestTime, request.body.toString("utf8"));
        if (!sameText(header(request, "sign") ?? "", expected))
          return failed(SIGNATURE_INVALID, "bad signature");
        return handler(body, dapp);
      });

    route("/desktop_login/create", (body) => {
      if (!Number.isInteger(body.platform)) return failed(BAD_REQUEST, "platform required");
      const ticket = state.createTicket({
        deviceID: text(body.deviceID),
        deviceModel: text(body.deviceModel),
        appVersion: text(body.appVersion),
        platform: body.platform as number,
      });
      return ok({ uuid: ticket.uuid, pollSecret: ticket.pollSecret, expireAt: ticket.expireAt });
    });

    route("/desktop_login/poll", (body) => {
      const polled = state.pollTicket(text(body.uuid), text(body.pollSecret));
      if (typeof polled === "string") return failed(LOGIN_FAILED, polled);
      return ok({ status: polled.status, expireAt: polled.expireAt, ...polled.login });
    });

    route("/account/login", (body) => {
      const account = text(body.account) || text(body.phoneNumber) || text(body.email);
      const user = [...context.users.values()].find((candidate) => candidate.account === account);
      const password = text(body.password);
      if (!user?.password || password === "" || !sameText(md5Hex(user.password), password)) {
        return failed(LOGIN_FAILED, "account or password incorrect");
      }
      return ok(state.issue(user.userID));
    });

    signedIn("/user/search/full", (body) => {
      const pagination = (body.pagination ?? {}) as Body;
      const page = Math.max(
        1,
        Number.isInteger(pagination.pageNumber) ? (pagination.pageNumber as number) : 1,
      );
      const show = Number.isInteger(pagination.showNumber) ? (pagination.showNumber as number) : 20;
      const found = state.searchUsers(text(body.keyword));
      const users = found
        .slice((page - 1) * show, page * show)
        .map(({ userID, nickname, faceURL }) => ({ userID, nickname, faceURL }));
      return ok({ total: found.length, users });
    });

    signedIn("/auth/session/device", (body, session) => {
      session.deviceID = text(body.deviceID);
      return ok();
    });
    // No session is ever ended by the devserver: an empty record.
    route("/auth/session/ended", () => ok({}));
    route("/app_config/get", () => ok(options.appConfig === undefined ? {} : { config: options.appConfig }));

    signed("/dapp/qr/create", (body, dapp) => {
      const expireSeconds = Number.isInteger(body.expireSeconds) ? (body.expireSeconds as number) : 0;
      const session = state.createDappSession(dapp.id, expireSeconds);
      return ok({
        sessionToken: session.sessionToken,
        dappId: session.dappId,
        status: 1,
        expireAt: session.expireAt,
      });
    });

    signed("/dapp/qr/status", (body, dapp) => {
      const session = state.dappSessions.get(text(body.sessionToken));
      if (!session || session.dappId !== dapp.id) return failed(LOGIN_FAILED, "session not found");
      const status = state.dappStatus(session);
      if (status !== 2 || session.userID === undefined) return ok({ status, expireAt: session.expireAt });
      const user = context.users.get(session.userID);
      const initData = signInitData(
        {
          auth_date: String(nowSeconds()),
          dapp_id: /^\d+$/.test(dapp.id) ? dapp.id : "0",
          query_id: session.sessionToken,
          user_id: session.userID,
          user: JSON.stringify({
            id: Number(session.userID),
            uid: session.userID,
            im_id: session.userID,
            nickname: user?.nickname ?? "",
            avatar: user?.faceURL ?? "",
            language_code: "en",
          }),
        },
        dapp.secret,
        label,
      );
      return ok({ status, initData, expireAt: session.expireAt });
    });

    route("/im_token/issue", (body) => {
      const initData = text(body.initData);
      const verified = dapps
        .map((dapp) => readInitData(initData, dapp.secret, label, nowSeconds()))
        .find((fields) => fields !== null);
      const userID = verified?.get("user_id") ?? "";
      if (!verified || userID !== text(body.userID) || !context.users.has(userID)) {
        return failed(LOGIN_FAILED, "initData rejected");
      }
      return ok(state.issue(userID));
    });

    router.on("GET", "/phone", () => ({
      headers: { "content-type": "text/html; charset=utf-8" },
      body: phonePage(
        [...context.users.values()],
        state.pendingTickets(),
        [...state.dappSessions.values()].filter((session) => state.dappStatus(session) === 1),
      ),
    }));

    // The phone's confirmation: {uuid, userID} for a desktop login, {sessionToken, userID} for a dapp one.
    router.on("POST", "/phone/confirm", (request) => {
      const body = readBody(request) ?? {};
      const userID = text(body.userID);
      const problem =
        typeof body.uuid === "string"
          ? state.confirmTicket(body.uuid, userID)
          : state.confirmDappSession(text(body.sessionToken), userID);
      return problem === null ? { body: { confirmed: true } } : { status: 409, body: { error: problem } };
    });
  };
}

export const platformModule: DevModule = createPlatformModule();

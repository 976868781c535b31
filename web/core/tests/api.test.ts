import { gzipSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createApiPost, type AnswerType } from "../src/connection/api.ts";
import { FakeClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { tokenErrorReaction } from "../src/connection/tokenReaction.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { Recorder } from "./helpers/recorder.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
afterAll(() => server.close());

function client(
  options: { token?: string; fetch?: typeof fetch; recorder?: Recorder; clock?: FakeClock } = {},
) {
  const recorder = options.recorder ?? new Recorder();
  const apiPost = createApiPost({
    apiAddr: server.url,
    token: () => options.token ?? "",
    clock: options.clock ?? new FakeClock(),
    log: recorder.log,
    tokenErrorReaction: tokenErrorReaction(
      recorder.listener,
      recorder.log,
      () => void (recorder.logouts += 1),
    ),
    ...(options.fetch ? { fetch: options.fetch } : {}),
  });
  return { apiPost, recorder };
}

const op = Context.background("op-1");
const usersInfo: AnswerType<{ usersInfo: Array<{ userID: string; nickname: string }> }> = {
  name: "*user.GetDesignateUsersResp",
  decode: (data) => {
    // A missing key is its zero value.
    const list = (data as { usersInfo?: unknown }).usersInfo ?? [];
    if (!Array.isArray(list)) throw new Error("usersInfo is not a list");
    return { usersInfo: list as Array<{ userID: string; nickname: string }> };
  },
};

const reply = (body: string | Uint8Array, headers: Record<string, string> = {}) =>
  (async () => new Response(body as BodyInit, { headers })) as unknown as typeof fetch;

describe("ApiPost", () => {
  it("posts with the operation id and token and decodes the answer's data", async () => {
    const token = await server.token("1001");
    let seen: Request | undefined;
    const { apiPost } = client({
      token,
      fetch: (async (request: Request) => {
        seen = request.clone();
        return fetch(request);
      }) as typeof fetch,
    });
    const result = await apiPost(op, "/user/get_users_info", { userIDs: ["1002"] }, usersInfo);
    expect(result).toMatchObject({ ok: true, value: { usersInfo: [{ userID: "1002", nickname: "Ben" }] } });
    expect(seen?.headers.get("operationID")).toBe("op-1");
    expect(seen?.headers.get("token")).toBe(token);
    expect(seen?.headers.get("Content-Type")).toBe("application/json");
    expect(await seen?.json()).toEqual({ userIDs: ["1002"] });
  });

  it("fails the server's error code and hands it to the token-error reaction: 1506 kicks off once", async () => {
    const token = await server.token("1001");
    const { apiPost, recorder } = client({ token });
    // A token the server no longer knows.
    const unknown = client({ token: "forged", recorder });
    const refused = await unknown.apiPost(op, "/user/get_users_info", { userIDs: [] });
    expect(refused).toMatchObject({ ok: false, error: { code: 1507, msg: "TokenNotExistError" } });
    expect(recorder.events).toEqual(["OnUserTokenInvalid TokenNotExistError"]);

    const kicked = client({
      fetch: reply(JSON.stringify({ errCode: 1506, errMsg: "TokenKickedError", errDlt: "" })),
    });
    for (let i = 0; i < 2; i++) {
      expect(await kicked.apiPost(op, "/user/get_users_info", {})).toMatchObject({
        ok: false,
        error: { code: 1506 },
      });
    }
    expect(kicked.recorder.events).toEqual(["OnKickedOffline"]);
    expect(kicked.recorder.logouts).toBe(1);
    expect(await apiPost(op, "/user/get_users_info", { userIDs: [] }, usersInfo)).toEqual({
      ok: true,
      value: { usersInfo: [] },
    });
  });

  it("unpacks a gzip body the platform left packed, and reads an unknown encoding unchanged", async () => {
    const body = JSON.stringify({
      errCode: 0,
      errMsg: "",
      errDlt: "",
      data: { usersInfo: [{ userID: "9" }] },
    });
    const packed = client({ fetch: reply(new Uint8Array(gzipSync(body)), { "Content-Encoding": "gzip" }) });
    expect(await packed.apiPost(op, "/p", {}, usersInfo)).toMatchObject({
      ok: true,
      value: { usersInfo: [{ userID: "9" }] },
    });
    const odd = client({ fetch: reply(body, { "Content-Encoding": "br2" }) });
    expect(await odd.apiPost(op, "/p", {}, usersInfo)).toMatchObject({ ok: true });
    expect(odd.recorder.count("http response content encoding not supported")).toBe(1);
  });

  it.each([
    [
      "an empty operation id",
      { ctx: Context.background(""), body: {} },
      10002,
      "call api operationID is empty",
    ],
    ["a request that cannot be encoded", { body: { n: 1n } }, 10006, "json.Marshal(req) failed "],
    [
      "an address that cannot be built",
      { path: "\u0000 bad url", apiAddr: "nonsense" },
      10006,
      "sdk http.NewRequestWithContext failed ",
    ],
    [
      "a transport failure",
      {
        fetch: (async () => Promise.reject(new TypeError("connect ECONNREFUSED"))) as unknown as typeof fetch,
      },
      10000,
      "ApiPost http.Client.Do failed connect ECONNREFUSED",
    ],
    [
      "a body that is not an ApiResponse",
      { fetch: reply("<html>") },
      10006,
      'api /p json.Unmarshal("<html>", *ApiResponse) failed ',
    ],
    [
      "data that does not fit the answer",
      { fetch: reply('{"errCode":0,"data":{"usersInfo":3}}'), answer: usersInfo },
      10006,
      'json.Unmarshal("{\\"usersInfo\\":3}", *user.GetDesignateUsersResp) failed usersInfo is not a list',
    ],
  ])("fails %s", async (_label, setup, code, detail) => {
    const recorder = new Recorder();
    const apiPost = createApiPost({
      apiAddr: "apiAddr" in setup ? (setup.apiAddr as string) : server.url,
      token: () => "",
      clock: new FakeClock(),
      log: recorder.log,
      tokenErrorReaction: () => {},
      ...("fetch" in setup ? { fetch: setup.fetch } : {}),
    });
    const ctx = "ctx" in setup ? setup.ctx : op;
    const path = "path" in setup ? setup.path : "/p";
    const body = "body" in setup ? setup.body : {};
    const result = await apiPost(ctx, path, body, "answer" in setup ? setup.answer : undefined);
    expect(result.ok).toBe(false);
    expect(!result.ok && result.error.code).toBe(code);
    expect(!result.ok && result.error.detail).toContain(detail);
  });

  it("gives up after 10 seconds on a held answer", async () => {
    const token = await server.token("1001");
    const clock = new FakeClock();
    const { apiPost } = client({ token, clock });
    await server.control("answer", { target: "/user/get_users_info", action: "drop" });
    const call = apiPost(op, "/user/get_users_info", { userIDs: [] });
    await new Promise((resolve) => setTimeout(resolve, 50));
    await clock.advance(10_000);
    const result = await call;
    expect(result).toMatchObject({ ok: false, error: { code: 10000, msg: "Network error" } });
    expect(!result.ok && result.error.detail).toContain("ApiPost http.Client.Do failed context deadline");
  });
});

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createPlatformModule } from "../src/platform/index.ts";
import { dappSignature, loadAuthSettings, md5Hex, readInitData } from "../src/platform/signing.ts";
import { loginShortCode } from "../src/platform/phone.ts";
import { startDevServer, type RunningDevServer } from "../src/server.ts";

const DAPP = { id: "7", secret: "dev-dapp-secret" };
const LABEL = loadAuthSettings().initDataKeyLabel;

interface Envelope {
  errCode: number;
  errMsg: string;
  data?: Record<string, unknown>;
}

describe("platform", () => {
  let running: RunningDevServer;
  let nowMs = 1_700_000_000_000;

  beforeEach(async () => {
    nowMs = 1_700_000_000_000;
    running = await startDevServer({ modules: [createPlatformModule({ dapps: [DAPP], now: () => nowMs })] });
  });
  afterEach(async () => running.close());

  async function post(path: string, body: unknown, headers: Record<string, string> = {}): Promise<Envelope> {
    const reply = await fetch(`${running.url}${path}`, {
      method: "POST",
      headers: { "content-type": "application/json", ...headers },
      body: typeof body === "string" ? body : JSON.stringify(body),
    });
    return (await reply.json()) as Envelope;
  }

  async function signedPost(path: string, body: string, secret = DAPP.secret, time = nowMs / 1000) {
    const requestTime = String(Math.floor(time));
    return post(path, body, {
      dapp_id: DAPP.id,
      request_time: requestTime,
      sign: dappSignature(DAPP.id, secret, requestTime, body),
    });
  }

  async function confirmOnPhone(body: Record<string, string>): Promise<number> {
    const reply = await fetch(`${running.url}/phone/confirm`, { method: "POST", body: JSON.stringify(body) });
    return reply.status;
  }

  async function signIn(userID = "1001") {
    const created = await post("/desktop_login/create", {
      appVersion: "1",
      deviceID: "d",
      deviceModel: "m",
      platform: 3,
    });
    const { uuid, pollSecret } = created.data as { uuid: string; pollSecret: string };
    await confirmOnPhone({ uuid, userID });
    return (await post("/desktop_login/poll", { uuid, pollSecret })).data as Record<string, string>;
  }

  it("walks a desktop login through waiting, confirmed and consumed", async () => {
    const created = await post("/desktop_login/create", {
      appVersion: "0.2.26",
      deviceID: "desk-1",
      deviceModel: "Linux",
      platform: 3,
    });
    expect(created.errCode).toBe(0);
    const { uuid, pollSecret, expireAt } = created.data as {
      uuid: string;
      pollSecret: string;
      expireAt: number;
    };
    expect(expireAt).toBe(1_700_000_120);
    expect((await post("/desktop_login/poll", { uuid, pollSecret })).data).toEqual({ status: 0, expireAt });
    expect((await post("/desktop_login/poll", { uuid, pollSecret: "wrong" })).errCode).not.toBe(0);

    const page = await (await fetch(`${running.url}/phone`)).text();
    expect(page).toContain(uuid);
    expect(await confirmOnPhone({ uuid, userID: "nobody" })).toBe(409);
    expect(await confirmOnPhone({ uuid, userID: "1002" })).toBe(200);

    const confirmed = (await post("/desktop_login/poll", { uuid, pollSecret })).data as Record<
      string,
      unknown
    >;
    expect(confirmed).toMatchObject({ status: 1, expireAt, userID: "1002", nickname: "Ben" });
    expect(typeof confirmed.imToken).toBe("string");
    expect(running.context.imTokens.check(confirmed.imToken as string)).toMatchObject({
      ok: true,
      grant: { userID: "1002" },
    });
    expect((await post("/desktop_login/poll", { uuid, pollSecret })).data).toEqual({ status: 2, expireAt });
    expect(await confirmOnPhone({ uuid, userID: "1002" })).toBe(409);
  });

  it("lists pending desktop logins newest first, each by the code its desktop shows", async () => {
    const uuids: string[] = [];
    for (const deviceModel of ["first", "second", "third"]) {
      const created = await post("/desktop_login/create", { deviceModel, platform: 3 });
      uuids.push((created.data as { uuid: string }).uuid);
    }
    const page = await (await fetch(`${running.url}/phone`)).text();
    const positions = uuids.map((uuid) => page.indexOf(`Desktop login ${loginShortCode(uuid)} (`));
    expect(positions.every((position) => position > 0)).toBe(true);
    expect([...positions].sort((a, b) => b - a)).toEqual(positions);
    expect(loginShortCode("3f2a9c1e-0000-4000-8000-000000000000")).toBe("3F2A9C");
  });

  it("expires desktop logins on its clock", async () => {
    const created = await post("/desktop_login/create", { platform: 3 });
    const { uuid, pollSecret } = created.data as { uuid: string; pollSecret: string };
    nowMs += 120_000;
    expect((await post("/desktop_login/poll", { uuid, pollSecret })).data?.status).toBe(3);
    expect(await confirmOnPhone({ uuid, userID: "1001" })).toBe(409);
    expect((await post("/desktop_login/create", {})).errCode).not.toBe(0); // platform is required
    expect((await post("/desktop_login/create", "not json")).errCode).not.toBe(0);
  });

  it("logs in with the MD5 of the password", async () => {
    const body = { areaCode: "", account: "ada", phoneNumber: "", email: "", platform: 3, verifyCode: "" };
    const good = await post("/account/login", { ...body, password: md5Hex("ada-dev") });
    expect(good.data).toMatchObject({ userID: "1001", nickname: "Ada" });
    expect((await post("/account/login", { ...body, password: "ada-dev" })).errMsg).toBe(
      "account or password incorrect",
    );
    expect((await post("/account/login", { ...body, password: "" })).errCode).not.toBe(0);
  });

  it("searches users for a signed-in token with pagination", async () => {
    const { zelquinToken } = await signIn();
    const search = (body: unknown, token = zelquinToken ?? "") => post("/user/search/full", body, { token });
    const found = await search({ keyword: "ad", pagination: { pageNumber: 1, showNumber: 20 } });
    expect(found.data).toEqual({ total: 1, users: [{ userID: "1001", nickname: "Ada", faceURL: "" }] });
    expect((await search({ keyword: "李", pagination: { pageNumber: 1, showNumber: 20 } })).data?.total).toBe(
      1,
    );
    const paged = await search({ keyword: "e", pagination: { pageNumber: 2, showNumber: 1 } });
    expect((paged.data?.users as unknown[]).length).toBe(1);
    expect((await search({ keyword: "ad" }, "stolen")).errMsg).toBe("token invalid");
  });

  it("answers the session and app-configuration records", async () => {
    const { zelquinToken } = await signIn();
    const token = zelquinToken ?? "";
    expect(await post("/auth/session/device", { deviceID: "desk-2" }, { token })).toEqual({
      errCode: 0,
      errMsg: "",
    });
    expect((await post("/auth/session/device", { deviceID: "x" }, { token: "nope" })).errCode).not.toBe(0);
    expect((await post("/auth/session/ended", {}, { token })).data).toEqual({});
    expect((await post("/app_config/get", {}, { token })).data).toEqual({});
  });

  it("checks dapp signatures and signs initData for a confirmed dapp login", async () => {
    expect((await signedPost("/dapp/qr/create", "{}", "wrong")).errMsg).toBe("bad signature");
    expect((await signedPost("/dapp/qr/create", "{}", DAPP.secret, nowMs / 1000 - 301)).errCode).not.toBe(0);
    const created = await signedPost("/dapp/qr/create", '{"expireSeconds":60}');
    const { sessionToken, dappId, expireAt } = created.data as {
      sessionToken: string;
      dappId: string;
      expireAt: number;
    };
    expect([dappId, expireAt]).toEqual(["7", 1_700_000_060]);
    const statusBody = JSON.stringify({ sessionToken });
    expect((await signedPost("/dapp/qr/status", statusBody)).data).toEqual({ status: 1, expireAt });

    expect(await confirmOnPhone({ sessionToken, userID: "1003" })).toBe(200);
    const status = (await signedPost("/dapp/qr/status", statusBody)).data as {
      status: number;
      initData: string;
    };
    expect(status.status).toBe(2);
    const fields = readInitData(status.initData, DAPP.secret, LABEL, nowMs / 1000);
    expect(fields?.get("user_id")).toBe("1003");
    expect(JSON.parse(fields?.get("user") ?? "{}")).toMatchObject({
      id: 1003,
      im_id: "1003",
      nickname: "李雷",
    });
    expect(readInitData(status.initData, "other-secret", LABEL, nowMs / 1000)).toBeNull();

    const issued = await post("/im_token/issue", { imID: "1003", initData: status.initData, userID: "1003" });
    expect(issued.data).toMatchObject({ userID: "1003", nickname: "李雷" });
    const tampered = status.initData.replace("user_id=1003", "user_id=1001");
    expect(
      (await post("/im_token/issue", { imID: "", initData: tampered, userID: "1001" })).errCode,
    ).not.toBe(0);
  });

  it("expires dapp sessions", async () => {
    const created = await signedPost("/dapp/qr/create", "{}");
    const { sessionToken } = created.data as { sessionToken: string };
    nowMs += 300_000;
    expect((await signedPost("/dapp/qr/status", JSON.stringify({ sessionToken }))).data?.status).toBe(4);
    expect(await confirmOnPhone({ sessionToken, userID: "1001" })).toBe(409);
  });
});

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { channelModule } from "../src/platform/channels.ts";
import { controlPrefix, controlSecretHeader, im } from "../src/im/index.ts";
import { createPlatformModule } from "../src/platform/index.ts";
import { md5Hex } from "../src/platform/signing.ts";
import { startDevServer, type RunningDevServer } from "../src/server.ts";

interface Envelope {
  errCode: number;
  errMsg: string;
  data?: Record<string, unknown>;
}

let server: RunningDevServer;
beforeEach(async () => {
  server = await startDevServer({ modules: [createPlatformModule(), im, channelModule] });
});
afterEach(async () => server.close());

async function post(path: string, body: unknown, headers: Record<string, string>): Promise<Envelope> {
  const reply = await fetch(`${server.url}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", operationID: "op", ...headers },
    body: JSON.stringify(body),
  });
  return (await reply.json()) as Envelope;
}

interface Login {
  userID: string;
  imToken: string;
  zelquinToken: string;
}
const signIn = async (account: string, password: string) =>
  (await post("/account/login", { account, password: md5Hex(password) }, {})).data as unknown as Login;
const channel = (who: Login, path: string, body: unknown) => post(path, body, { token: who.zelquinToken });
const imApi = (who: Login, path: string, body: unknown) => post(path, body, { token: who.imToken });
// A group post as if the user had sent it.
async function postAs(userID: string, groupID: string) {
  const reply = await fetch(`${server.url}${controlPrefix}/push`, {
    method: "POST",
    headers: { [controlSecretHeader]: server.context.controlSecret },
    body: JSON.stringify({
      msg: { sendID: userID, groupID, sessionType: 3, contentType: 101, content: "{}" },
    }),
  });
  return reply.status === 200 && !("error" in ((await reply.json()) as object));
}

describe("channel service", () => {
  let ada: Login; // owner
  let ben: Login; // subscriber
  let lei: Login; // outsider
  beforeEach(async () => {
    ada = await signIn("ada", "ada-dev");
    ben = await signIn("ben", "ben-dev");
    lei = await signIn("lilei", "lilei-dev");
  });

  async function create(body: Record<string, unknown>) {
    const created = await channel(ada, "/channel/create", { title: "News", ...body });
    expect(created.errCode).toBe(0);
    return created.data as { id: number; imGroupId: string; title: string };
  }

  it.each([
    "/channel/create",
    "/channel/get",
    "/channel/stats",
    "/channel/update",
    "/channel/delete",
    "/channel/leave",
  ])("refuses %s without a platform session", async (path) => {
    expect((await post(path, {}, {})).errCode).toBe(1501);
    expect((await post(path, {}, { token: "zt-forged" })).errCode).toBe(1501);
  });

  it("creates a public channel as an IM group the caller owns, which others join without approval", async () => {
    const { id, imGroupId, title } = await create({ username: "daily_news", channelType: 1 });
    expect(title).toBe("News");
    const group = await imApi(ada, "/group/get_groups_info", { groupIDs: [imGroupId] });
    expect(group.data?.groupInfos).toMatchObject([
      { ownerUserID: ada.userID, ex: JSON.stringify({ zelquin_type: "channel" }) },
    ]);
    expect((await imApi(ben, "/group/join_group", { groupID: imGroupId, joinSource: 3 })).errCode).toBe(0);

    const roles = async (who: Login) => {
      const got = await channel(who, "/channel/get", { groupId: imGroupId });
      const { isAdmin, adminRole, isSubscribed, subscriberCount, username } = got.data ?? {};
      return { isAdmin, adminRole, isSubscribed, subscriberCount, username };
    };
    expect(await roles(ada)).toEqual({
      isAdmin: true,
      adminRole: 3,
      isSubscribed: true,
      subscriberCount: 2,
      username: "daily_news",
    });
    expect(await roles(ben)).toMatchObject({ isAdmin: false, adminRole: 0, isSubscribed: true });
    expect(await roles(lei)).toMatchObject({ isAdmin: false, isSubscribed: false });
    expect((await channel(ben, "/channel/stats", { channelId: id })).data).toMatchObject({
      subscriberCount: 2,
    });

    // Posts come from the owner only; a subscriber's is refused.
    expect(await postAs(ada.userID, imGroupId)).toBe(true);
    expect(await postAs(ben.userID, imGroupId)).toBe(false);
  });

  it("lets only admins update, only the owner delete, and subscribers other than the owner leave", async () => {
    const { id, imGroupId } = await create({ channelType: 1 });
    await imApi(ben, "/group/join_group", { groupID: imGroupId, joinSource: 3 });
    const get = async () => (await channel(ada, "/channel/get", { groupId: imGroupId })).data ?? {};

    expect((await channel(ben, "/channel/update", { channelId: id, signMessages: true })).errCode).toBe(1002);
    expect((await channel(lei, "/channel/update", { channelId: id, title: "Mine" })).errCode).toBe(1002);
    expect(await get()).toMatchObject({ signMessages: false, title: "News" });
    expect(
      (await channel(ada, "/channel/update", { channelId: id, signMessages: true, title: "Daily" })).errCode,
    ).toBe(0);
    expect(await get()).toMatchObject({ signMessages: true, title: "Daily", reactionsEnabled: true });

    expect((await channel(ben, "/channel/delete", { channelId: id })).errCode).toBe(1002);
    expect((await channel(ada, "/channel/leave", { groupId: imGroupId })).errCode).not.toBe(0);
    expect((await channel(lei, "/channel/leave", { groupId: imGroupId })).errCode).not.toBe(0);
    expect((await channel(ben, "/channel/leave", { groupId: imGroupId })).errCode).toBe(0);
    expect((await channel(ben, "/channel/get", { groupId: imGroupId })).data).toMatchObject({
      isSubscribed: false,
    });

    expect((await channel(ada, "/channel/delete", { channelId: id })).errCode).toBe(0);
    expect((await channel(ada, "/channel/get", { groupId: imGroupId })).errCode).toBe(1004);
    const joined = await imApi(ada, "/group/get_joined_group_list", {
      pagination: { pageNumber: 1, showNumber: 10 },
    });
    // Empty lists are left out of the answer.
    expect(joined.errCode).toBe(0);
    expect(joined.data?.groups ?? []).toEqual([]);
  });

  it("hides a private channel from outsiders and keeps handles off it", async () => {
    const { id, imGroupId } = await create({ channelType: 2, username: "secret_one" });
    expect((await channel(lei, "/channel/get", { groupId: imGroupId })).errCode).toBe(1004);
    expect((await channel(lei, "/channel/stats", { channelId: id })).errCode).toBe(1004);
    // Joining a private channel's group waits for approval.
    await imApi(lei, "/group/join_group", { groupID: imGroupId, joinSource: 3 });
    expect((await channel(lei, "/channel/get", { groupId: imGroupId })).errCode).toBe(1004);
    expect((await channel(ada, "/channel/update", { channelId: id, username: "other" })).errCode).toBe(1001);
    expect((await channel(ada, "/channel/create", { title: "Again", username: "SECRET_ONE" })).errCode).toBe(
      1001,
    );
    expect((await channel(ada, "/channel/create", { title: "  " })).errCode).toBe(1001);
  });
});

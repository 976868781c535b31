// Attacks on who may read a group's messages, with whole cores, real engines and the devserver: a
// member who joined late and the messages sent again to others; a marked group whose records cannot
// be read on a device that never held its key; the marker written over an ex other clients use; a
// revoked device reading what a peer sends at once after the revocation.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Context } from "../src/connection/context.ts";
import { ENCRYPTION_FAILED_TEXT } from "../src/e2ee/coreHooks.ts";
import { keyFor } from "../src/e2ee/keyGroups/keyGroups.ts";
import { LOCK_TEXTS } from "../src/e2ee/placeholders.ts";
import { serveChunk, serveResends } from "../src/e2ee/resends.ts";
import { until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { encryptedCores, history, sendGroupText, sendText, texts } from "./helpers/encryptedCore.ts";

let server: ImDevServer;
const { encryptedCore, close } = encryptedCores(() => server);
beforeAll(async () => (server = await startImDevServer()));
afterAll(async () => {
  await close();
  await server.close();
});

const managerOf = (test: TestCore) => {
  const manager = test.core.deps.encryption?.active;
  if (!manager) throw new Error("no manager");
  return manager;
};

const createGroup = async (owner: TestCore, members: string[], ex = "") =>
  JSON.parse(
    await owner.call<string>(
      "createGroup",
      JSON.stringify({ memberUserIDs: members, groupInfo: { groupName: "attacked", groupType: 2, ex } }),
    ),
  ) as { groupID: string };

const groupEx = async (test: TestCore, groupID: string) =>
  (
    JSON.parse(await test.call<string>("getSpecifiedGroupsInfo", JSON.stringify([groupID])))[0] as {
      ex: string;
    }
  ).ex;

describe("attacks on who reads a group", () => {
  it("a late joiner never reads what came before he joined: the author declines while he holds the key, and his device refuses a redelivery anyway", async () => {
    const [ada, ben, cy] = [
      await encryptedCore("ent-ada"),
      await encryptedCore("ent-ben"),
      await encryptedCore("ent-cy"),
    ];
    const { groupID } = await createGroup(ada, ["ent-ben"]);
    const conversationID = `sg_${groupID}`;
    const before = await sendGroupText(ada, "before cy joined", groupID);
    await until(async () =>
      expect(await texts(ben, conversationID)).toMatchObject({ [before.clientMsgID]: "before cy joined" }),
    );
    await ada.call("inviteUserToGroup", groupID, "", JSON.stringify(["ent-cy"]));
    const after = await sendGroupText(ada, "after cy joined", groupID);
    await until(async () =>
      expect(await texts(cy, conversationID)).toMatchObject({
        [after.clientMsgID]: "after cy joined",
        [before.clientMsgID]: LOCK_TEXTS.joined,
      }),
    );

    // Ben's new device was entitled to the earlier message and asks Ada for it.
    const ben2 = await encryptedCore("ent-ben");
    const ben2Manager = managerOf(ben2);
    await until(() =>
      expect(ben2Manager.resends.get(conversationID, before.clientMsgID)?.k ?? 0).toBeGreaterThan(0),
    );
    // Served here or by Ada's own loop: once this returns, whatever was to go out went out.
    const adaManager = managerOf(ada);
    await serveResends(adaManager, Context.background("serve"));
    const sentinel = await sendGroupText(ada, "after the resends", groupID);
    for (const reader of [cy, ben2])
      await until(async () =>
        expect(await texts(reader, conversationID)).toMatchObject({
          [sentinel.clientMsgID]: "after the resends",
        }),
      );
    // Cy holds the current key, so nothing was sealed under it; Ben's new device goes without.
    expect((await texts(cy, conversationID))[before.clientMsgID]).toBe(LOCK_TEXTS.joined);
    expect((await texts(ben2, conversationID))[before.clientMsgID]).toBe(LOCK_TEXTS.resend);

    // An author that serves anyway (an older client): Ben's device fills its row, Cy's refuses.
    const request = {
      conversationID,
      clientMsgID: before.clientMsgID,
      requesterUserID: "ent-ben",
      requesterDeviceID: ben2Manager.deviceID,
    };
    const [served] = await serveChunk(
      adaManager,
      Context.background("force"),
      conversationID,
      [request],
      new Set(),
      () => 0,
    );
    expect(served).toHaveLength(1);
    await until(async () =>
      expect((await texts(ben2, conversationID))[before.clientMsgID]).toBe("before cy joined"),
    );
    const last = await sendGroupText(ada, "after the forced resend", groupID);
    await until(async () =>
      expect(await texts(cy, conversationID)).toMatchObject({
        [last.clientMsgID]: "after the forced resend",
      }),
    );
    expect((await texts(cy, conversationID))[before.clientMsgID]).toBe(LOCK_TEXTS.joined);
  }, 120_000);

  it("a marked group whose records cannot be read, on a device that never held its key, sends nothing in clear", async () => {
    const ada = await encryptedCore("ent-ada2");
    await encryptedCore("ent-dan");
    const { groupID } = await createGroup(ada, ["ent-dan"]);
    const conversationID = `sg_${groupID}`;
    await sendGroupText(ada, "founds the key group", groupID);
    await until(async () => expect(await groupEx(ada, groupID)).toBe('{"zqE2EE":1}'));

    // Dan's new device can read the group neither from the server nor from its database (the cores
    // of one user share theirs here, and Dan's first device stored the group).
    const blocked = /\/group\/(get_joined_group_list|get_groups_info|get_group_member_list)$/;
    const unreadable = /^(getGroupInfoByGroupID|getGroupMemberListByGroupID|getJoinedGroupList)$/;
    const dan2 = await encryptedCore("ent-dan", undefined, {
      fetch: (input, init) =>
        blocked.test(String(input)) ? Promise.reject(new TypeError("network down")) : fetch(input, init),
      wrapDatabase:
        (call) =>
        async (name, ...params) => {
          if (unreadable.test(name)) throw new Error("disk I/O error");
          return call(name, ...params);
        },
    });
    const [created] = await dan2.call<string[]>("createTextMessage", "must not leave in clear");
    const failure = await dan2.call("sendMessage", created, "", groupID, "", false).then(
      () => undefined,
      (error: { errMsg?: string }) => error,
    );
    expect(failure?.errMsg).toContain(ENCRYPTION_FAILED_TEXT);
    const [check] = await ada.call<string[]>("createTextMessage", "ordered after");
    await ada.call("sendMessage", check, "", groupID, "", false);
    await until(async () =>
      expect((await history(ada, conversationID)).map((m) => m.textElem?.content)).toContain("ordered after"),
    );
    expect((await history(ada, conversationID)).map((m) => m.textElem?.content)).not.toContain(
      "must not leave in clear",
    );
  }, 120_000);

  it("the marker written over an ex holding 12345678901234567890 keeps every digit", async () => {
    const ada = await encryptedCore("ent-ada3");
    await encryptedCore("ent-eve");
    const ex = '{"shop":{"orderID":12345678901234567890},"b":1.50}';
    const { groupID } = await createGroup(ada, ["ent-eve"], ex);
    await sendGroupText(ada, "founds and marks", groupID);
    await until(async () =>
      expect(await groupEx(ada, groupID)).toBe(
        '{"b":1.50,"shop":{"orderID":12345678901234567890},"zqE2EE":1}',
      ),
    );
  }, 120_000);
});

describe("a revocation", () => {
  it("takes effect at once: what a peer seals after the revocation answered does not open on the revoked device", async () => {
    const [ada1, ada2, ben] = [
      await encryptedCore("rev-ada"),
      await encryptedCore("rev-ada"),
      await encryptedCore("rev-ben"),
    ];
    const conversationID = "si_rev-ada_rev-ben";
    const first = await sendText(ben, "before the revocation", "rev-ada");
    for (const reader of [ada1, ada2])
      await until(async () =>
        expect(await texts(reader, conversationID)).toMatchObject({
          [first.clientMsgID]: "before the revocation",
        }),
      );
    // Ben's key is fresh: he sealed a moment ago. What the directory tells him from now on is counted.
    const benManager = managerOf(ben);
    const step = await benManager.keyGroups.epoch(keyFor(conversationID, 1).groupID);
    const heard: Array<{ conversationID?: string; step?: number }> = [];
    const handle = benManager.HandleNotice.bind(benManager);
    benManager.HandleNotice = async (ctx, key, data) => {
      const done = await handle(ctx, key, data);
      if (key === "e2ee.group") heard.push(JSON.parse(data) as (typeof heard)[number]);
      return done;
    };
    expect(await ada1.call<string[]>("e2eeRevokeDevice", managerOf(ada2).deviceID)).toEqual([""]);
    // Ben sends as soon as the directory's word reached him, well inside the 3 s his key stays fresh.
    await until(() =>
      expect(
        heard.some((notice) => notice.conversationID === conversationID && (notice.step ?? 0) > step),
      ).toBe(true),
    );
    const after = await sendText(ben, "after the revocation", "rev-ada");
    await until(async () =>
      expect(await texts(ada1, conversationID)).toMatchObject({
        [after.clientMsgID]: "after the revocation",
      }),
    );
    const row = async () =>
      (await history(ada2, conversationID)).find((m) => m.clientMsgID === after.clientMsgID);
    await until(async () => expect(await row()).toBeDefined());
    expect((await row())?.textElem?.content).not.toBe("after the revocation");
  }, 120_000);
});

// Attacks on who may read a group's messages, with whole cores, real engines and the devserver: a
// member who joined late and the messages sent again to others; a marked group whose records cannot
// be read on a device that never held its key; the marker written over an ex other clients use.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ENCRYPTION_FAILED_TEXT } from "../src/e2ee/coreHooks.ts";
import { until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { encryptedCores, history, sendGroupText } from "./helpers/encryptedCore.ts";

let server: ImDevServer;
const { encryptedCore, close } = encryptedCores(() => server);
beforeAll(async () => (server = await startImDevServer()));
afterAll(async () => {
  await close();
  await server.close();
});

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

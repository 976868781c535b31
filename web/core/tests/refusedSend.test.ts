// A send the server refuses because the user may not post there (a plain member of a channel, a group
// the user was removed from or saw dismissed while this device's records still held it), with whole
// cores against the devserver: nothing of the message is kept, the thread and the conversation's last
// line stay as they were, also after the next sign-in.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import type { DatabaseCall } from "../src/database/invoke.ts";
import {
  eventsNamed,
  loggedInCore,
  pictureMessage,
  signInAgain,
  storedMessage,
  threadOf,
  until,
  type Line,
  type TestCore,
} from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
const cores: TestCore[] = [];
afterAll(async () => {
  for (const test of cores) await test.close();
  await server.close();
});

// While `blind` holds the user, its core cannot read its group records: the send leaves the answer to
// the server, as when the records are stale.
const blind = new Set<string>();
const signIn = async (userID: string) => {
  const wrapDatabase =
    (call: DatabaseCall): DatabaseCall =>
    (name, ...params) =>
      name === "getGroupInfoByGroupID" && blind.has(userID)
        ? Promise.reject(new Error("group records unreadable"))
        : call(name, ...params);
  const test = await loggedInCore(server, userID, { clock: systemClock, wrapDatabase });
  cores.push(test);
  await until(() => expect(eventsNamed(test, "OnSyncServerFinish").length).toBeGreaterThan(0));
  return test;
};

const rowOf = async (test: TestCore, groupID: string) => {
  const row = JSON.parse(await test.call<string>("getOneConversation", 3, groupID)) as {
    latestMsg: string;
    latestMsgSendTime: number;
  };
  return { latest: JSON.parse(row.latestMsg) as Line, latestMsgSendTime: row.latestMsgSendTime };
};

const CHANNEL_EX = JSON.stringify({ zelquin_type: "channel" });

// Each case: how the group is made and what the owner does so that the member may not post.
const cases: Array<
  [string, string, string, number, (owner: TestCore, groupID: string, member: string) => Promise<unknown>]
> = [
  ["a plain member of a channel", "rc", CHANNEL_EX, 1002, async () => undefined],
  [
    "a member removed while its records still hold the group",
    "rr",
    "",
    1205,
    (owner, groupID, member) => owner.call("kickGroupMember", groupID, "", JSON.stringify([member])),
  ],
  [
    "a member of a group dismissed meanwhile",
    "rd",
    "",
    1206,
    (owner, groupID) => owner.call("dismissGroup", groupID),
  ],
];

describe.each(cases)("a send refused by the server: %s", (_, prefix, ex, code, shutOut) => {
  it("keeps nothing of the message: the thread and the row's last line stay, also after a sign-in", async () => {
    const [owner, member] = [await signIn(`${prefix}-owner`), await signIn(`${prefix}-member`)];
    const { groupID } = JSON.parse(
      await owner.call<string>(
        "createGroup",
        JSON.stringify({
          memberUserIDs: [`${prefix}-member`],
          groupInfo: { groupName: "Room", groupType: 2, ex },
        }),
      ),
    ) as { groupID: string };
    const conversationID = `sg_${groupID}`;
    const [hello] = await owner.call<string[]>("createTextMessage", "hello all");
    await owner.call("sendMessage", hello, "", groupID, "", false);
    await until(async () => expect((await rowOf(member, groupID)).latest.contentType).toBe(101));
    await shutOut(owner, groupID, `${prefix}-member`);
    // The owner's change reaches the member's thread as its last line (a channel's member sees none).
    if (code !== 1002)
      await until(async () => expect((await rowOf(member, groupID)).latest.contentType).not.toBe(101));
    blind.add(`${prefix}-member`);

    const before = await threadOf(member, conversationID);
    const row = await rowOf(member, groupID);
    const [text] = await member.call<string[]>("createTextMessage", "may I?");
    const picture = await pictureMessage(member, `${prefix}/p.png`, new Uint8Array([1, 2, 3]));
    for (const created of [text!, picture]) {
      const { clientMsgID } = JSON.parse(created) as { clientMsgID: string };
      const refusal = await member.call("sendMessage", created, "", groupID, "", false).then(
        () => "sent",
        (error: { errCode: number }) => error.errCode,
      );
      expect(refusal).toBe(code);
      expect(await storedMessage(member, conversationID, clientMsgID)).toBeUndefined();
    }
    expect(await threadOf(member, conversationID)).toEqual(before);
    expect(await rowOf(member, groupID)).toEqual(row);
    const sending = JSON.parse(String(await member.database("getAllSendingMessages"))) as { data: string };
    expect(JSON.parse(sending.data)).toEqual([]);
    blind.delete(`${prefix}-member`);

    // The next sign-in finds nothing of the refused sends either.
    await signInAgain(member, server, `${prefix}-member`);
    expect((await rowOf(member, groupID)).latest).toEqual(row.latest);
    expect((await threadOf(member, conversationID)).map((line) => line.status)).not.toContain(3);
  }, 60_000);
});

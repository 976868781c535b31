// A send into a group that takes no message from the user, with whole cores against the devserver. One the
// user left, or was removed from, in the clear and with encryption on: refused in words before anything of
// it is stored, sealed or uploaded. One the server refuses (a plain member of a channel, a group the user
// was removed from or saw dismissed while this device's records still held it): nothing of it is kept.
// Either way the conversation's row keeps its last line, also after the next sign-in.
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
import { encryptedCores } from "./helpers/encryptedCore.ts";

let server: ImDevServer;
const { encryptedCore, close } = encryptedCores(() => server);
beforeAll(async () => (server = await startImDevServer()));
afterAll(async () => {
  await close();
  await server.close();
});

// Every request a core makes to the object store, by path.
const objectRequests: string[] = [];
const recordingFetch: typeof fetch = (input, init) => {
  const path = new URL(input instanceof Request ? input.url : String(input), server.url).pathname;
  if (path.startsWith("/object/") || init?.method === "PUT") objectRequests.push(path);
  return fetch(input, init);
};

const plainCores: TestCore[] = [];
afterAll(async () => {
  for (const test of plainCores) await test.close();
});
// While `blind` holds the user, its core cannot read its group records: a send leaves the answer to the
// server, as when the records are stale.
const blind = new Set<string>();
const plainCore = async (userID: string) => {
  const wrapDatabase =
    (call: DatabaseCall): DatabaseCall =>
    (name, ...params) =>
      name === "getGroupInfoByGroupID" && blind.has(userID)
        ? Promise.reject(new Error("group records unreadable"))
        : call(name, ...params);
  const test = await loggedInCore(server, userID, {
    clock: systemClock,
    fetch: recordingFetch,
    wrapDatabase,
  });
  plainCores.push(test);
  await until(() => expect(eventsNamed(test, "OnSyncServerFinish").length).toBeGreaterThan(0));
  return test;
};
const sealingCore = (userID: string) => encryptedCore(userID, undefined, { fetch: recordingFetch });

const rowOf = async (test: TestCore, groupID: string) => {
  const row = JSON.parse(await test.call<string>("getOneConversation", 3, groupID)) as {
    latestMsg: string;
    latestMsgSendTime: number;
  };
  return { latest: JSON.parse(row.latestMsg) as Line, latestMsgSendTime: row.latestMsgSendTime };
};

const refusalOf = (sending: Promise<unknown>) =>
  sending.then(
    () => "sent",
    (error: { errCode: number; errMsg: string }) => error,
  );

/**
 * The member sends the group a text and a picture (under `picture` in the file map), each refused as
 * `refusal` says, and nothing of them is kept: no row of its own, the thread and the row's last line as
 * they were. Answers the row; `objectRequests` holds what the sends uploaded.
 */
async function refusedKeepingNothing(
  member: TestCore,
  groupID: string,
  picture: string,
  refusal: Record<string, unknown>,
) {
  const conversationID = `sg_${groupID}`;
  const before = await threadOf(member, conversationID);
  const row = await rowOf(member, groupID);
  const [text] = await member.call<string[]>("createTextMessage", "still here?");
  const pictured = await pictureMessage(member, picture, new Uint8Array([1, 2, 3]));
  objectRequests.length = 0;
  for (const created of [text!, pictured]) {
    const { clientMsgID } = JSON.parse(created) as { clientMsgID: string };
    const refused = await refusalOf(member.call("sendMessage", created, "", groupID, "", false));
    expect(refused).toEqual(expect.objectContaining(refusal));
    expect(await storedMessage(member, conversationID, clientMsgID)).toBeUndefined();
  }
  expect(await threadOf(member, conversationID)).toEqual(before);
  expect(await rowOf(member, groupID)).toEqual(row);
  return row;
}

describe.each([
  ["in the clear", "fm", plainCore],
  ["with encryption on", "fme", sealingCore],
])("a send into a group the user is no longer in, %s", (_, prefix, signIn) => {
  it("is refused in words before anything is stored, sealed or uploaded; the row keeps its last line after a sign-in", async () => {
    const [owner, leaver, removed] = [
      await signIn(`${prefix}-owner`),
      await signIn(`${prefix}-leaver`),
      await signIn(`${prefix}-removed`),
    ];
    const { groupID } = JSON.parse(
      await owner.call<string>(
        "createGroup",
        JSON.stringify({
          memberUserIDs: [`${prefix}-leaver`, `${prefix}-removed`],
          groupInfo: { groupName: "Former", groupType: 2 },
        }),
      ),
    ) as { groupID: string };
    const conversationID = `sg_${groupID}`;
    const [hello] = await owner.call<string[]>("createTextMessage", "hello all");
    const { clientMsgID: helloID } = JSON.parse(hello!) as { clientMsgID: string };
    await owner.call("sendMessage", hello, "", groupID, "", false);
    for (const member of [leaver, removed])
      await until(async () =>
        expect((await threadOf(member, conversationID)).map((line) => line.clientMsgID)).toContain(helloID),
      );

    // The leaver's link carries nothing meanwhile: its sends right after leaving know of it from the
    // leaving's answer alone, not from a notice.
    await server.control("silence", { userID: `${prefix}-leaver` });
    await leaver.call("quitGroup", groupID);
    await owner.call("kickGroupMember", groupID, "", JSON.stringify([`${prefix}-removed`]));
    await until(async () => expect((await rowOf(removed, groupID)).latest.contentType).toBe(1508));

    for (const [member, tag] of [
      [leaver, "left"],
      [removed, "removed"],
    ] as const) {
      await refusedKeepingNothing(member, groupID, `${prefix}/${tag}.png`, {
        errCode: 1205,
        errMsg: expect.stringContaining("not a member"),
      });
      expect(objectRequests).toEqual([]);
    }

    // Back on a working link the leaver's thread ends with its leaving, the row's last line.
    await server.control("close", { userID: `${prefix}-leaver` });
    await until(async () => expect((await rowOf(leaver, groupID)).latest.contentType).toBe(1504));

    // The next sign-in finds nothing of the refused sends either.
    await signInAgain(leaver, server, `${prefix}-leaver`);
    expect((await rowOf(leaver, groupID)).latest.contentType).toBe(1504);
    expect((await threadOf(leaver, conversationID)).map((line) => line.status)).not.toContain(3);
  }, 120_000);
});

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
    const [owner, member] = [await plainCore(`${prefix}-owner`), await plainCore(`${prefix}-member`)];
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

    const row = await refusedKeepingNothing(member, groupID, `${prefix}/p.png`, { errCode: code });
    const sending = JSON.parse(String(await member.database("getAllSendingMessages"))) as { data: string };
    expect(JSON.parse(sending.data)).toEqual([]);
    blind.delete(`${prefix}-member`);

    // The next sign-in finds nothing of the refused sends either.
    await signInAgain(member, server, `${prefix}-member`);
    expect((await rowOf(member, groupID)).latest).toEqual(row.latest);
    expect((await threadOf(member, conversationID)).map((line) => line.status)).not.toContain(3);
  }, 60_000);
});

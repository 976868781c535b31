// A server that lies about a key group to one member, with whole cores, real engines and the devserver:
// it replays the past to a member, or forks the group for one, and then turns honest.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { decodeEnvelope, openKeyGroupPayload } from "../src/e2ee/envelope.ts";
import { keyFor } from "../src/e2ee/keyGroups/keyGroups.ts";
import { LOCK_TEXTS } from "../src/e2ee/placeholders.ts";
import { bytesToHex } from "../src/util/hex.ts";
import { until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { encryptedCores, sendGroupText, texts } from "./helpers/encryptedCore.ts";

let server: ImDevServer;
const { encryptedCore, close } = encryptedCores(() => server);
beforeAll(async () => (server = await startImDevServer()));
afterEach(() => close());
afterAll(() => server.close());

/** One signed-in core per user named, in order (a name twice: two devices of that user). */
async function coresOf(...userIDs: string[]) {
  const cores: TestCore[] = [];
  for (const userID of userIDs) cores.push(await encryptedCore(userID));
  return cores as [TestCore, TestCore, TestCore, TestCore];
}

const managerOf = (test: TestCore) => {
  const manager = test.core.deps.encryption?.active;
  if (!manager) throw new Error("no manager");
  return manager;
};

/**
 * A group owned by the first core, its key group founded by a first message every other core reads;
 * `sealed` collects what each core's engine seals from then on (resends included).
 */
async function foundedGroup(owner: TestCore, others: Array<[string, TestCore]>) {
  const { groupID } = JSON.parse(
    await owner.call<string>(
      "createGroup",
      JSON.stringify({
        memberUserIDs: [...new Set(others.map(([userID]) => userID))],
        groupInfo: { groupName: "lied to", groupType: 2 },
      }),
    ),
  ) as { groupID: string };
  const conversationID = `sg_${groupID}`;
  const first = await sendGroupText(owner, "hello all", groupID);
  for (const [, reader] of others) await opened(reader, conversationID, first.clientMsgID, "hello all");
  const sealed: Uint8Array[] = [];
  for (const test of [owner, ...others.map(([, core]) => core)]) {
    const kg = managerOf(test).keyGroups;
    const seal = kg.seal.bind(kg);
    kg.seal = async (...args) => {
      const result = await seal(...args);
      if (result.ok) sealed.push(result.value);
      return result;
    };
  }
  return { groupID, conversationID, sealed };
}

const opened = (reader: TestCore, conversationID: string, clientMsgID: string, words: string) =>
  until(async () => expect((await texts(reader, conversationID))[clientMsgID]).toBe(words));

/** How many of the envelopes this core's engine opens. */
async function openedBy(test: TestCore, conversationID: string, sealed: Uint8Array[]) {
  let count = 0;
  for (const content of sealed) {
    const env = decodeEnvelope(content);
    if (env && (await openKeyGroupPayload(managerOf(test).engine, conversationID, env)).ok) count++;
  }
  return count;
}

/** Counts the SECURITY lines a core's encryption writes to the host log from now on. */
function securityLines(test: TestCore) {
  const lines: string[] = [];
  const deps = managerOf(test).keyGroups.deps;
  const hostlog = deps.hostlog;
  deps.hostlog = (format, ...args) => {
    if (format.startsWith("e2ee SECURITY")) lines.push(format);
    hostlog(format, ...args);
  };
  return lines;
}

describe("a server that lies about a key group to one member", () => {
  it("a replayed past (head, log and group info from before a revocation): the member keeps its copy and reports it, nothing it sends opens on the revoked device, whose post it shows unavailable", async () => {
    const [ada, ben1, ben2, cy] = await coresOf("rp-ada", "rp-ben", "rp-ben", "rp-cy");
    const { groupID, conversationID, sealed } = await foundedGroup(ada, [
      ["rp-ben", ben1],
      ["rp-ben", ben2],
      ["rp-cy", cy],
    ]);
    await server.control("e2ee/group/keep", { conversationID, name: "before" });
    expect(await ben1.call<string[]>("e2eeRevokeDevice", managerOf(ben2).deviceID)).toEqual([""]);
    const after = await sendGroupText(ada, "after the revocation", groupID);
    await opened(cy, conversationID, after.clientMsgID, "after the revocation");
    const key = keyFor(conversationID, 1);
    const step = await managerOf(cy).keyGroups.epoch(key.groupID);

    // From now on Cy is served the key group as it stood before the revocation.
    await server.control("e2ee/group/serve", { conversationID, userID: "rp-cy", from: "before" });
    const reported = securityLines(cy);
    sealed.length = 0;
    for (const words of ["one", "two", "three"]) {
      const sent = await sendGroupText(cy, words, groupID);
      await opened(ada, conversationID, sent.clientMsgID, words);
      await opened(ben1, conversationID, sent.clientMsgID, words);
    }
    const fromCy = sealed.splice(0);
    // The revoked device speaks at the key it held, whatever the directory says.
    const revoked = managerOf(ben2).keyGroups;
    revoked.sealKey = async () => ({ ok: true, value: key });
    revoked.verifyLeaves = async () => ({ ok: true, value: undefined });
    const post = await sendGroupText(ben2, "from the revoked device", groupID);
    await until(async () =>
      expect((await texts(cy, conversationID))[post.clientMsgID]).toBe(LOCK_TEXTS.unavailable),
    );
    expect({
      step: await managerOf(cy).keyGroups.epoch(key.groupID),
      sealedByCy: fromCy.length,
      openedByRevoked: await openedBy(ben2, conversationID, fromCy),
      reported: reported.some((line) => line.includes("older")),
    }).toEqual({ step, sealedByCy: 3, openedByRevoked: 0, reported: true });
  }, 120_000);

  it("a fork served to one member heals once the server is honest: every honest message opens everywhere with no retry, and the removed member opens nothing sent after his removal", async () => {
    const [ada, ben, cy, dan] = await coresOf("fk-ada", "fk-ben", "fk-cy", "fk-dan");
    const { groupID, conversationID, sealed } = await foundedGroup(ada, [
      ["fk-ben", ben],
      ["fk-cy", cy],
      ["fk-dan", dan],
    ]);
    // Ben is served a key group of his own from here; Dan is removed, each side commits it apart.
    await server.control("e2ee/group/serve", { conversationID, userID: "fk-ben", from: "now" });
    await ada.call("kickGroupMember", groupID, "", JSON.stringify(["fk-dan"]));
    sealed.length = 0;
    const sent = [
      [ada, await sendGroupText(ada, "ada after dan left", groupID)],
      [ben, await sendGroupText(ben, "ben on his fork", groupID)],
      [cy, await sendGroupText(cy, "cy after dan left", groupID)],
    ] as const;
    await until(async () =>
      expect((await texts(ben, conversationID))[sent[0][1].clientMsgID]).toBe(LOCK_TEXTS.resend),
    );

    await server.control("e2ee/group/serve", { conversationID, userID: "fk-ben", from: "" });
    const last = await sendGroupText(ada, "the server is honest", groupID);
    const words = (index: number) => ["ada after dan left", "ben on his fork", "cy after dan left"][index];
    for (const reader of [ada, ben, cy]) {
      await opened(reader, conversationID, last.clientMsgID, "the server is honest");
      for (const [index, [author, message]] of sent.entries())
        if (author !== reader) await opened(reader, conversationID, message.clientMsgID, words(index) ?? "");
    }
    expect(await openedBy(dan, conversationID, sealed)).toBe(0);
  }, 120_000);
});

describe("a replayed past the server tells a member of through a notice", () => {
  it("is not followed by the sync the notice asks for, and the core's own log says SECURITY", async () => {
    const [ada, ben] = await coresOf("np-ada", "np-ben");
    const lines: string[] = [];
    const cy = await encryptedCore("np-cy", undefined, { logSink: (_level, line) => lines.push(line) });
    const { groupID, conversationID } = await foundedGroup(ada, [
      ["np-ben", ben],
      ["np-cy", cy],
    ]);
    await server.control("e2ee/group/keep", { conversationID, name: "before ben left" });
    await ada.call("kickGroupMember", groupID, "", JSON.stringify(["np-ben"]));
    const after = await sendGroupText(ada, "after ben left", groupID);
    await opened(cy, conversationID, after.clientMsgID, "after ben left");
    const key = keyFor(conversationID, 1);
    const { engine, keyGroups } = managerOf(cy);
    const step = await keyGroups.epoch(key.groupID);
    const fingerprint = async () => {
      const got = await engine.Fingerprint(key.groupID);
      return got.ok ? bytesToHex(got.value) : got.error.text;
    };
    const held = await fingerprint();

    // From now on Cy is served the key group from before Ben left, and told that it moved on.
    await server.control("e2ee/group/serve", { conversationID, userID: "np-cy", from: "before ben left" });
    await server.control("e2ee/notice", {
      userIDs: ["np-cy"],
      key: "e2ee.group",
      data: JSON.stringify({ conversationID, generation: 1, step: step + 1 }),
    });
    await until(() =>
      expect(lines).toContainEqual(
        expect.stringMatching(/ ERROR .*e2ee SECURITY: the directory served an older key group/),
      ),
    );
    expect({ step: await keyGroups.epoch(key.groupID), fingerprint: await fingerprint() }).toEqual({
      step,
      fingerprint: held,
    });
  }, 120_000);
});

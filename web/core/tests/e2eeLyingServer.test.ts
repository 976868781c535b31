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
  return cores as [TestCore, TestCore, TestCore, TestCore, TestCore];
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

/** Holds a core's redeliveries on their way out (sealed, not sent) until `release` is called. */
function holdRedeliveries(test: TestCore) {
  const manager = managerOf(test);
  const send = manager.hooks.sendHandshake;
  if (!send) throw new Error("no handshake sender");
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  const held = { count: 0, release };
  manager.hooks.sendHandshake = async (...args) => {
    held.count++;
    await released;
    return send(...args);
  };
  return held;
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
    revoked.fresh = async () => key;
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

  it("a redelivery sealed for the forked member before it entered the head, and arriving after, is asked for again at once", async () => {
    const [ada, ben, cy, dan] = await coresOf("rq-ada", "rq-ben", "rq-cy", "rq-dan");
    const { groupID, conversationID } = await foundedGroup(ada, [
      ["rq-ben", ben],
      ["rq-cy", cy],
      ["rq-dan", dan],
    ]);
    await server.control("e2ee/group/serve", { conversationID, userID: "rq-ben", from: "now" });
    await ada.call("kickGroupMember", groupID, "", JSON.stringify(["rq-dan"]));
    const onFork = await sendGroupText(ben, "ben on his fork", groupID);
    // Ada answers Ben's request under her key, and the answer is on its way while the server still lies.
    const held = holdRedeliveries(ada);
    const fromAda = await sendGroupText(ada, "ada after dan left", groupID);
    await until(() => expect(held.count).toBeGreaterThan(0));

    await server.control("e2ee/group/serve", { conversationID, userID: "rq-ben", from: "" });
    const honest = await sendGroupText(cy, "the server is honest", groupID);
    // Ben left his fork and entered the head: he opens what Cy sends him from there.
    await opened(ben, conversationID, honest.clientMsgID, "the server is honest");
    held.release();
    await opened(ben, conversationID, fromAda.clientMsgID, "ada after dan left");
    for (const reader of [ada, cy])
      await opened(reader, conversationID, onFork.clientMsgID, "ben on his fork");
  }, 120_000);

  it("a member back from a fork serves at once what it could not serve from there: a device its fork never let in", async () => {
    const [ada, ben, cy, dan] = await coresOf("lf-ada", "lf-ben", "lf-cy", "lf-dan");
    const { groupID, conversationID } = await foundedGroup(ada, [
      ["lf-ben", ben],
      ["lf-cy", cy],
      ["lf-dan", dan],
    ]);
    const before = await sendGroupText(ben, "ben before the fork", groupID);
    for (const reader of [ada, cy])
      await opened(reader, conversationID, before.clientMsgID, "ben before the fork");
    await server.control("e2ee/group/serve", { conversationID, userID: "lf-ben", from: "now" });
    const pendingReads: number[] = [];
    const benDirectory = managerOf(ben).dir;
    const readPending = benDirectory.resendPending.bind(benDirectory);
    benDirectory.resendPending = async (ctx, request) => {
      const got = await readPending(ctx, request);
      pendingReads.push(got.ok ? got.value.length : -1);
      return got;
    };
    // Dan leaves; Ada's new device comes in with the change Ada commits on the directory's head.
    await ada.call("kickGroupMember", groupID, "", JSON.stringify(["lf-dan"]));
    const ada2 = await encryptedCore("lf-ada");
    await sendGroupText(ada, "ada after dan left", groupID);
    // Ada's new device asks Ben for what Ben sent before it came. Ben, on his fork, commits Dan's
    // removal there, and his key has no room for that device: the request stays.
    await until(async () =>
      expect((await texts(ada2, conversationID))[before.clientMsgID]).toBe(LOCK_TEXTS.resend),
    );
    await until(() => expect(pendingReads.some((count) => count > 0)).toBe(true));
    // A pass that finds nothing (the requests held back) starts only once that one is over.
    await server.control("e2ee/resend/hold", { userID: "lf-ben", hold: true });
    await server.control("e2ee/notice", { userIDs: ["lf-ben"], key: "e2ee.resend" });
    await until(() => expect(pendingReads.at(-1)).toBe(0));
    await server.control("e2ee/resend/hold", { userID: "lf-ben", hold: false, quiet: true });

    await server.control("e2ee/group/serve", { conversationID, userID: "lf-ben", from: "" });
    const honest = await sendGroupText(ada, "the server is honest", groupID);
    await opened(ben, conversationID, honest.clientMsgID, "the server is honest");
    await opened(ada2, conversationID, before.clientMsgID, "ben before the fork");
  }, 120_000);

  it("a fork a colluder committed on heals once the server is honest: the forked member refuses to serve while its copy holds the removed colluder, serves what it was asked as soon as it is back on the head, and every honest message opens everywhere with no retry", async () => {
    const [ada, ben, cy, mal, dan] = await coresOf("cl-ada", "cl-ben", "cl-cy", "cl-mal", "cl-dan");
    const { groupID, conversationID, sealed } = await foundedGroup(ada, [
      ["cl-ben", ben],
      ["cl-cy", cy],
      ["cl-mal", mal],
      ["cl-dan", dan],
    ]);
    // Ben and the colluder Mal are served one fork; the requests to Ben are held back for now.
    await server.control("e2ee/group/serve", { conversationID, userID: "cl-ben", from: "now" });
    await server.control("e2ee/group/serve", { conversationID, userID: "cl-mal", with: "cl-ben" });
    await server.control("e2ee/resend/hold", { userID: "cl-ben", hold: true });
    await ada.call("kickGroupMember", groupID, "", JSON.stringify(["cl-dan"]));
    // Mal commits Dan's removal on the fork, and Ben writes there; Ada commits it on the directory's head.
    await sendGroupText(mal, "mal on the fork", groupID);
    const onFork = await sendGroupText(ben, "ben on the fork", groupID);
    const sent: Array<[TestCore, { clientMsgID: string }, string]> = [[ben, onFork, "ben on the fork"]];
    for (const [author, words] of [
      [ada, "ada after dan left"],
      [cy, "cy after dan left"],
    ] as const)
      sent.push([author, await sendGroupText(author, words, groupID), words]);
    for (const reader of [ada, cy])
      await until(() =>
        expect(managerOf(reader).resends.get(conversationID, onFork.clientMsgID)?.k).toBeGreaterThan(0),
      );

    // Mal is removed; the server goes on showing Ben a key group with him in it. Ben's records know
    // better, so Ben serves nothing under that key.
    await server.control("e2ee/group/admit", { conversationID, userID: "cl-mal", to: "cl-ben" });
    await ada.call("kickGroupMember", groupID, "", JSON.stringify(["cl-mal"]));
    const sinceRemoval = sealed.length;
    sent.push([ada, await sendGroupText(ada, "ada after mal left", groupID), "ada after mal left"]);
    await until(async () =>
      expect(await ben.call<string>("getGroupMemberList", groupID, 0, 0, 100)).not.toContain("cl-mal"),
    );
    const reported = securityLines(ben);
    await server.control("e2ee/resend/hold", { userID: "cl-ben", hold: false });
    await until(() =>
      expect(reported.some((line) => line.includes("who is not in the conversation"))).toBe(true),
    );

    await server.control("e2ee/group/admit", {
      conversationID,
      userID: "cl-mal",
      to: "cl-ben",
      admit: false,
    });
    for (const userID of ["cl-ben", "cl-mal"])
      await server.control("e2ee/group/serve", { conversationID, userID, from: "" });
    sent.push([ada, await sendGroupText(ada, "the server is honest", groupID), "the server is honest"]);
    for (const reader of [ada, ben, cy])
      for (const [author, message, words] of sent)
        if (author !== reader) await opened(reader, conversationID, message.clientMsgID, words);
    expect(await openedBy(mal, conversationID, sealed.slice(sinceRemoval))).toBe(0);
  }, 180_000);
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

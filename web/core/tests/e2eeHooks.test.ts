// The encryption hooks on the core's seams, two whole cores against the devserver: refusal without a
// manager, sealing and opening through a manager (a stand-in with the manager's entry points), media
// sealed before any upload, and received content that cannot be read.
import { sha256 } from "@noble/hashes/sha2.js";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { ApiPost } from "../src/connection/api.ts";
import { systemClock } from "../src/connection/clock.ts";
import { Context } from "../src/connection/context.ts";
import { ImError, type Result } from "../src/connection/errors.ts";
import type { MsgData } from "../src/connection/messages.ts";
import { groupHooks, localGroupRecords, type Sealed, type SealingManager } from "../src/e2ee/coreHooks.ts";
import type { GroupContext } from "../src/e2ee/conversations.ts";
import { REFUSED_TEXT } from "../src/e2ee/lifecycle.ts";
import { Signal, type Manager } from "../src/e2ee/manager.ts";
import { sealedLength, type MediaEnc } from "../src/media/format.ts";
import { GroupSync } from "../src/sdk/groupSync.ts";
import { base64ToBytes, bytesToBase64 } from "../src/util/base64.ts";
import { configFor, eventsNamed, startTestCore, until, type TestCore } from "./helpers/core.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";

let server: ImDevServer;
beforeAll(async () => {
  server = await startImDevServer();
  // Small parts, so every uploaded byte passes a PUT this test sees.
  await server.control("part_limit", { minPartSize: 4, maxPartSize: 1 << 20, maxNumSize: 10_000 });
});
afterAll(() => server?.close());

const puts: Uint8Array[] = [];
let failNextPut = false;
const recordingFetch: typeof fetch = async (input, init) => {
  if (init?.method === "PUT" && failNextPut) {
    failNextPut = false;
    throw new Error("connection reset");
  }
  if (init?.method === "PUT" && init.body)
    puts.push(new Uint8Array(await new Response(init.body).arrayBuffer()));
  return fetch(input, init);
};

async function signIn(userID: string, e2eeEnabled: boolean): Promise<TestCore> {
  const test = await startTestCore({ clock: systemClock, fetch: recordingFetch });
  await test.call("initSDK", JSON.stringify({ ...JSON.parse(configFor(server)), e2eeEnabled }));
  await test.call("login", userID, await server.token(userID, 5));
  await until(() => expect(eventsNamed(test, "OnSyncServerFinish").length).toBeGreaterThan(0));
  return test;
}

const storedMessage = async (test: TestCore, conversationID: string, clientMsgID: string) =>
  JSON.parse(
    await test.call<string>(
      "findMessageList",
      JSON.stringify([{ conversationID, clientMsgIDList: [clientMsgID] }]),
    ),
  ).findResultItems[0]?.messageList[0];

const encoder = new TextEncoder();
const decoder = new TextDecoder();
/** The stand-in's envelope: the content in base64 under the envelope's mark. */
const envelope = (content: Uint8Array) =>
  encoder.encode(JSON.stringify({ zqE2EE: 1, x: bytesToBase64(content) }));

/** The page's opener of sealed media (the page builds on this package, so it is loaded at run time). */
const pageOpener = async () =>
  (await import(
    /* @vite-ignore */ new URL("../../page/src/media/sealedMedia.ts", import.meta.url).pathname
  )) as { openMedia(sealed: Uint8Array, enc: MediaEnc): Promise<Uint8Array> };

interface Call {
  name: string;
  conversationID: string;
  args: unknown[];
}

/** A manager stand-in with the entry points the hooks call; it seals into `envelope` and opens it. */
function standIn(userID: string, options: { wasEncrypted?: boolean; sealError?: string } = {}) {
  const calls: Call[] = [];
  const note = (name: string, conversationID: string, ...args: unknown[]) =>
    calls.push({ name, conversationID, args });
  const seal = async (content: Uint8Array): Promise<Result<Sealed>> =>
    options.sealError
      ? { ok: false, error: ImError.plain(options.sealError) }
      : { ok: true, value: { content: envelope(content), encrypted: true } };
  const manager: SealingManager & { HandleNotice(): boolean } = {
    userID,
    encrypt: true,
    ready: new Signal(),
    engine: undefined as never,
    runCtx: undefined,
    wasEncrypted: async () => options.wasEncrypted === true,
    refFor: (conversationID, peer) => ({
      conversationID,
      deviceID: "d",
      ...(peer ? { peerUserID: peer } : {}),
    }),
    ensureOrdered: async () => true,
    current: async () => undefined,
    lock: async () => () => {},
    follow: async () => undefined,
    EncryptForConversation: async (_ctx, conversationID, peer, clientMsgID, contentType, content) => {
      note("EncryptForConversation", conversationID, peer, clientMsgID, contentType);
      return seal(content);
    },
    EncryptForGroup: async (_ctx, conversationID, group, clientMsgID, contentType, content) => {
      note("EncryptForGroup", conversationID, group, clientMsgID, contentType);
      return seal(content);
    },
    DecryptBatch: async (_ctx, conversationID, msgs: MsgData[]) => {
      note(
        "DecryptBatch",
        conversationID,
        msgs.map((msg) => decoder.decode(msg.content)),
      );
      for (const msg of msgs) {
        try {
          const parsed = JSON.parse(decoder.decode(msg.content)) as { zqE2EE?: number; x?: string };
          if (parsed.zqE2EE === 1 && parsed.x) msg.content = base64ToBytes(parsed.x) ?? msg.content;
        } catch {
          // Not an envelope: left as it came.
        }
      }
    },
    BatchInserted: async (_ctx, conversationID) => void note("BatchInserted", conversationID),
    HandleNotice: () => true,
  };
  return { manager, calls };
}

const install = (test: TestCore, manager: SealingManager | undefined) => {
  const encryption = test.core.deps.encryption;
  if (!encryption) throw new Error("no encryption side");
  encryption.active = manager as unknown as Manager | undefined;
};

async function sendText(from: TestCore, text: string, recvID: string, groupID = "") {
  const [created] = await from.call<string[]>("createTextMessage", text);
  const clientMsgID = JSON.parse(created as string).clientMsgID as string;
  let failure: { errMsg?: string } | undefined;
  const sent = await from
    .call<string>("sendMessage", created, recvID, groupID, "", false)
    .catch((error) => ((failure = error), undefined));
  return { clientMsgID, sent: sent ? JSON.parse(sent) : undefined, failure };
}

describe("the encryption hooks on two cores", () => {
  let ada: TestCore;
  let ben: TestCore;
  let groupID = "";
  const direct = "si_2001_2002";
  beforeAll(async () => {
    ada = await signIn("2001", true);
    ben = await signIn("2002", false);
    const group = JSON.parse(
      await ada.call<string>(
        "createGroup",
        JSON.stringify({ memberUserIDs: ["2002"], groupInfo: { groupName: "Sealed", groupType: 2 } }),
      ),
    );
    groupID = group.groupID;
  });
  afterAll(async () => {
    await ada?.close();
    await ben?.close();
  });

  it("without a manager and the switch on: text in a single chat refused; typing and an unmarked group's text sent", async () => {
    install(ada, undefined);
    const { beforeSend } = ada.core.deps.hooks;
    const ctx = Context.background("t");
    const outgoing = (contentType: number, sessionType: number, to: Partial<MsgData>): Partial<MsgData> => ({
      contentType,
      sessionType,
      clientMsgID: "c",
      content: encoder.encode('{"content":"x"}'),
      ...to,
    });
    const cases: Array<[string, Partial<MsgData>, string | undefined]> = [
      ["text, single chat", outgoing(101, 1, { recvID: "2002" }), REFUSED_TEXT],
      ["picture, single chat", outgoing(102, 1, { recvID: "2002" }), REFUSED_TEXT],
      ["typing, single chat", outgoing(113, 1, { recvID: "2002" }), undefined],
      ["text, unmarked group", outgoing(101, 3, { groupID }), undefined],
      ["text, notification session", outgoing(101, 4, { recvID: "2002" }), undefined],
    ];
    const answers = [];
    for (const [, message] of cases) answers.push((await beforeSend(ctx, direct, message))?.text);
    expect(answers).toEqual(cases.map(([, , expected]) => expected));

    const refused = await sendText(ada, "in the clear?", "2002");
    expect(refused.failure?.errMsg).toContain(REFUSED_TEXT);
    expect((await storedMessage(ada, direct, refused.clientMsgID)).status).toBe(3);
  });

  it("a picture refused for want of a manager is never uploaded", async () => {
    install(ada, undefined);
    const plain = encoder.encode("refused picture bytes");
    await ada.database("fileMapSet", "r1/a.png", new Blob([plain]));
    const picture = JSON.stringify({
      uuid: "r1/a.png",
      type: "image/png",
      size: plain.length,
      width: 1,
      height: 1,
    });
    const [created] = await ada.call<string[]>("createImageMessageByURL", "", picture, picture, picture);
    puts.length = 0;
    let failure: { errMsg?: string } | undefined;
    await ada.call("sendMessage", created, "2002", "", "", false).catch((error) => (failure = error));
    expect(failure?.errMsg).toContain(REFUSED_TEXT);
    expect(puts).toEqual([]);
  });

  it("with a manager only the content bytes change; the receiver's hook opens them and its rows hold the text", async () => {
    const sender = standIn("2001");
    const receiver = standIn("2002");
    install(ada, sender.manager);
    install(ben, receiver.manager);
    try {
      const { clientMsgID, sent } = await sendText(ada, "sealed hello", "2002");
      expect(sent.status).toBe(2);
      expect(sender.calls).toEqual([
        { name: "EncryptForConversation", conversationID: direct, args: ["2002", clientMsgID, 101] },
      ]);
      await until(async () =>
        expect((await storedMessage(ben, direct, clientMsgID))?.textElem?.content).toBe("sealed hello"),
      );
      // What travelled was the envelope, as a text message of the single chat.
      const batch = receiver.calls.find(
        (call) => call.name === "DecryptBatch" && call.conversationID === direct,
      );
      expect(batch?.args[0]).toEqual([
        decoder.decode(envelope(encoder.encode('{"content":"sealed hello"}'))),
      ]);
      const stored = receiver.calls.findIndex((call) => call.name === "BatchInserted");
      expect(stored).toBeGreaterThan(receiver.calls.indexOf(batch as Call));
    } finally {
      install(ada, undefined);
      install(ben, undefined);
    }
  });

  it("a sealing error marks the message failed with the manager's error", async () => {
    install(
      ada,
      standIn("2001", { sealError: "e2ee: keys are still syncing for this conversation" }).manager,
    );
    try {
      const { clientMsgID, failure } = await sendText(ada, "never out", "2002");
      expect(failure?.errMsg).toContain("e2ee: keys are still syncing for this conversation");
      expect((await storedMessage(ada, direct, clientMsgID)).status).toBe(3);
    } finally {
      install(ada, undefined);
    }
  });

  it("a group gets its context, the owner's marker is written once, and a marked group shows it", async () => {
    const sender = standIn("2001");
    install(ada, sender.manager);
    try {
      await sendText(ada, "group hello", "", groupID);
      const sealed = sender.calls.filter((call) => call.name.startsWith("Encrypt"));
      expect(sealed.map((call) => call.name)).toEqual(["EncryptForGroup"]);
      const [call] = sealed;
      expect(call?.args[0]).toEqual({
        SelfIsOwner: true,
        MemberUserIDs: ["2002"],
        OwnerUserID: "2001",
        JoinedAtMS: { "2001": expect.any(Number), "2002": expect.any(Number) },
        EncryptedMarker: false,
      } satisfies GroupContext);
      const session = ada.core.session;
      if (!session) throw new Error("not signed in");
      const hooks = groupHooks(localGroupRecords(session));
      const ctx = Context.background("mark");
      expect(await hooks.markGroup?.(ctx, `sg_${groupID}`)).toBeUndefined();
      const info = JSON.parse(await ada.call<string>("getSpecifiedGroupsInfo", JSON.stringify([groupID])));
      expect(info[0].ex).toBe('{"zqE2EE":1}');
      expect(await hooks.resolveGroup?.(ctx, `sg_${groupID}`)).toMatchObject({ EncryptedMarker: true });
      // The manager's own work (serving a resend, sorting a locked message) carries no operation id.
      expect(await hooks.resolveGroup?.(Context.background(""), `sg_${groupID}`)).toMatchObject({
        MemberUserIDs: ["2002"],
        JoinedAtMS: { "2002": expect.any(Number) },
      });
      // Marked: a second mark leaves the ex alone.
      expect(await hooks.markGroup?.(ctx, `sg_${groupID}`)).toBeUndefined();
    } finally {
      install(ada, undefined);
    }
    // With the marker and the switch on, a group's text without a manager is refused too.
    const refused = await sendText(ada, "marked, no manager", "", groupID);
    expect(refused.failure?.errMsg).toContain(REFUSED_TEXT);
  });

  it("a group whose record cannot be read never goes out clear: the send cannot be decided", async () => {
    const ctx = Context.background("t");
    const outgoing = (): Partial<MsgData> => ({
      contentType: 101,
      sessionType: 3,
      groupID: "no-such-group",
      clientMsgID: "c",
      content: encoder.encode('{"content":"x"}'),
    });
    const clear = standIn("2001");
    install(ada, clear.manager);
    expect((await ada.core.deps.hooks.beforeSend(ctx, "sg_no-such-group", outgoing()))?.text).toBe(
      "e2ee: conversation is encrypted but encryption failed",
    );
    install(ada, standIn("2001", { wasEncrypted: true }).manager);
    expect((await ada.core.deps.hooks.beforeSend(ctx, "sg_no-such-group", outgoing()))?.text).toBe(
      "e2ee: conversation is encrypted but encryption failed",
    );
    install(ada, undefined);
    expect(clear.calls).toEqual([]);
  });

  it("the owner of an unmarked group whose member list cannot be read, with encryption on: refused, not sent clear", async () => {
    const { groupID: own } = JSON.parse(
      await ada.call<string>(
        "createGroup",
        JSON.stringify({ memberUserIDs: ["2002"], groupInfo: { groupName: "Unlisted", groupType: 2 } }),
      ),
    ) as { groupID: string };
    // The group's first line has passed the hooks before the stand-in takes their place.
    await until(() =>
      expect(
        eventsNamed(ada, "OnRecvNewMessages").some((event) => event.data?.includes(`"groupID":"${own}"`)),
      ).toBe(true),
    );
    const session = ada.core.session;
    if (!session) throw new Error("not signed in");
    const groups = session.groups;
    groups.members = async () => ({ ok: false, error: ImError.plain("member list unreadable") });
    const sealer = standIn("2001");
    install(ada, sealer.manager);
    try {
      const refused = await ada.core.deps.hooks.beforeSend(Context.background("t"), `sg_${own}`, {
        contentType: 101,
        sessionType: 3,
        groupID: own,
        clientMsgID: "c",
        content: encoder.encode('{"content":"x"}'),
      });
      expect({ refused: refused?.text, sealed: sealer.calls }).toEqual({
        refused: "e2ee: conversation is encrypted but encryption failed",
        sealed: [],
      });
    } finally {
      install(ada, undefined);
      delete (groups as Partial<typeof groups>).members;
    }
  });

  it("a member list that cannot be read during a group sync leaves the group's local records as they were", async () => {
    const session = ada.core.session;
    if (!session) throw new Error("not signed in");
    const ctx = Context.background("t");
    const before = {
      group: await session.groups.group(ctx, groupID),
      members: await session.groups.members(groupID),
    };
    expect(before.members.ok && before.members.value.length).toBe(2);
    const failing = new GroupSync({
      api: (async (_ctx: Context, path: string) =>
        path === "/group/get_joined_group_list"
          ? { ok: true, value: { groups: [{ groupID, groupName: "Sealed", ownerUserID: "2001" }] } }
          : { ok: false, error: ImError.plain("member list unreadable") }) as ApiPost,
      db: session.db,
      clock: systemClock,
      log: { debug: () => {}, info: () => {}, warn: () => {}, error: () => {} },
      loginUserID: "2001",
    });
    expect((await failing.sync(ctx, groupID))?.text).toBe("member list unreadable");
    expect({
      group: await session.groups.group(ctx, groupID),
      members: await session.groups.members(groupID),
    }).toEqual(before);
  });

  it("a picture and a video upload only sealed bytes, which open with the page's opener; a forward is not uploaded again", async () => {
    const { openMedia } = await pageOpener();
    install(ada, standIn("2001", { wasEncrypted: true }).manager);
    try {
      const png = encoder.encode("picture bytes, never in the clear");
      const movie = encoder.encode("video bytes, never in the clear either");
      const still = encoder.encode("snapshot bytes");
      await ada.database("fileMapSet", "p1/a.png", new Blob([png]));
      await ada.database("fileMapSet", "v1/a.mp4", new Blob([movie]));
      await ada.database("fileMapSet", "v1/s.jpg", new Blob([still]));
      puts.length = 0;
      const picture = JSON.stringify({
        uuid: "p1/a.png",
        type: "image/png",
        size: png.length,
        width: 3,
        height: 2,
      });
      const [image] = await ada.call<string[]>("createImageMessageByURL", "", picture, picture, picture);
      const sentImage = JSON.parse(await ada.call<string>("sendMessage", image, "2002", "", "", false));
      const video = JSON.stringify({
        videoUUID: "v1/a.mp4",
        snapshotUUID: "v1/s.jpg",
        videoType: "video/mp4",
      });
      const [clip] = await ada.call<string[]>("createVideoMessageByURL", video);
      const sentClip = JSON.parse(await ada.call<string>("sendMessage", clip, "2002", "", "", false));

      const { pictureElem } = sentImage;
      expect(pictureElem.snapshotPicture).toEqual(pictureElem.sourcePicture);
      const { videoElem } = sentClip;
      const files: Array<[string, MediaEnc, Uint8Array]> = [
        [pictureElem.sourcePicture.url, pictureElem.zqSourceEnc, png],
        [videoElem.videoUrl, videoElem.zqVideoEnc, movie],
        [videoElem.snapshotUrl, videoElem.zqSnapshotEnc, still],
      ];
      for (const [url, enc, plain] of files) {
        const stored = new Uint8Array(await (await fetch(url)).arrayBuffer());
        expect(bytesToBase64(sha256(stored))).toBe(enc.sha256);
        expect(await openMedia(stored, enc)).toEqual(plain);
      }
      // Every byte uploaded was sealed: the PUTs carry exactly the sealed lengths.
      const uploaded = puts.reduce((sum, body) => sum + body.length, 0);
      expect(uploaded).toBe(files.reduce((sum, [, , plain]) => sum + sealedLength(plain.length), 0));

      puts.length = 0;
      const forward = JSON.stringify({ ...sentImage, clientMsgID: undefined, status: 2 });
      const forwarded = JSON.parse(await ada.call<string>("sendMessage", forward, "2002", "", "", false));
      expect(puts).toEqual([]);
      expect(forwarded.pictureElem).toEqual(pictureElem);
    } finally {
      install(ada, undefined);
    }
  });

  it("a sealed picture whose upload failed is sent again from the same sealed file, not sealed twice", async () => {
    const { openMedia } = await pageOpener();
    install(ada, standIn("2001", { wasEncrypted: true }).manager);
    try {
      const png = encoder.encode("retried picture bytes");
      await ada.database("fileMapSet", "p2/a.png", new Blob([png]));
      const picture = JSON.stringify({ uuid: "p2/a.png", type: "image/png", size: png.length });
      const [image] = await ada.call<string[]>("createImageMessageByURL", "", picture, picture, picture);
      failNextPut = true;
      let failure: unknown;
      await ada.call("sendMessage", image, "2002", "", "", false).catch((error) => (failure = error));
      expect(failure).toBeDefined();
      const sent = JSON.parse(await ada.call<string>("sendMessage", image, "2002", "", "", false));
      const { url } = sent.pictureElem.sourcePicture;
      const stored = new Uint8Array(await (await fetch(url)).arrayBuffer());
      expect(await openMedia(stored, sent.pictureElem.zqSourceEnc)).toEqual(png);
    } finally {
      install(ada, undefined);
    }
  });

  it("the exports answer from the manager's key groups, and as without a manager before it has them", async () => {
    const ask = async (name: string, conversationID: string) =>
      (await ada.call<string[]>(name, conversationID))[0];
    const names = ["e2eeConversationEncrypted", "e2eeGetSafetyNumber", "e2eeGetCallKey"];
    const answers = async (conversationID: string) =>
      Promise.all(names.map((name) => ask(name, conversationID)));
    install(ada, undefined);
    expect(await answers(direct)).toEqual(["0", "", ""]);
    const { manager } = standIn("2001", { wasEncrypted: true });
    install(ada, { ...manager, deps: { clock: systemClock, log: ada.core.deps.log } } as SealingManager);
    try {
      // Encrypted before, but no key group held on this device: no safety number, no call key.
      expect(await answers(direct)).toEqual(["1", "", ""]);
    } finally {
      install(ada, undefined);
    }
  });

  it("a received message that cannot be read shows as the generic placeholder; a clear one in an encrypted chat is kept and noted", async () => {
    const garbled = standIn("2001");
    garbled.manager.EncryptForConversation = async () => ({
      ok: true,
      value: { content: encoder.encode("not json at all"), encrypted: true },
    });
    install(ada, garbled.manager);
    const receiver = standIn("2002", { wasEncrypted: true });
    install(ben, receiver.manager);
    const warn = vi.spyOn(ben.core.deps.log, "warn");
    try {
      const unreadable = await sendText(ada, "lost in transit", "2002");
      await until(async () =>
        expect(await storedMessage(ben, direct, unreadable.clientMsgID)).toMatchObject({
          contentType: 101,
          textElem: { content: "🔒 Encrypted message" },
        }),
      );
      // Ada's manager now sends in clear (no key group to found): Ben still shows what came.
      garbled.manager.EncryptForConversation = async (...args) => ({
        ok: true,
        value: { content: args[5], encrypted: false },
      });
      const clear = await sendText(ada, "plain words", "2002");
      if (clear.failure) throw new Error(clear.failure.errMsg);
      await until(async () =>
        expect((await storedMessage(ben, direct, clear.clientMsgID))?.textElem?.content).toBe("plain words"),
      );
      // Its row carries the clear mark the thread shows, as does the one that came without an envelope
      // and cannot be read.
      expect((await storedMessage(ben, direct, clear.clientMsgID))?.localEx).toBe('{"zqClear":1}');
      expect((await storedMessage(ben, direct, unreadable.clientMsgID))?.localEx).toBe('{"zqClear":1}');
      // One that came sealed and opened does not.
      garbled.manager.EncryptForConversation = standIn("2001").manager.EncryptForConversation;
      const sealed = await sendText(ada, "sealed words", "2002");
      await until(async () =>
        expect(await storedMessage(ben, direct, sealed.clientMsgID)).toMatchObject({
          textElem: { content: "sealed words" },
          localEx: "",
        }),
      );
      expect(warn).toHaveBeenCalledWith(
        expect.anything(),
        "e2ee clear message in an encrypted conversation",
        {
          conversationID: direct,
          clientMsgID: clear.clientMsgID,
        },
      );
    } finally {
      install(ada, undefined);
      install(ben, undefined);
    }
  });
});

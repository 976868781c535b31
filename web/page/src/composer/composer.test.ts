import { afterEach, describe, expect, it, vi } from "vitest";
import type { MediaEnc } from "@zelquin/core/media";
import { createConversationStore } from "../chat/conversationStore";
import type { Conversation, Message } from "../chat/records";
import { errorText } from "../errorText";
import { translate } from "../i18n/locale";
import { parseAlbum } from "../markup/album";
import { browserTimers } from "../time/timers";
import { createComposer, enterSends } from "./composerStore";
import { createSender, type SendClient, type SendDeps } from "./send";
import { createVoiceRecorder, type RecorderLike } from "./voice";

const PEER: Conversation = { conversationID: "si_a_b", userID: "b" };
const GROUP: Conversation = { conversationID: "sg_g1", groupID: "g1" };
const ENC: MediaEnc = { key: "k", noncePrefix: "n", segSize: 65536, sha256: "h", size: 3 };

type Call = { method: string; param: unknown };

// A core whose creators make a message of their parameter and whose sends answer from a queue.
function fakeCore(sendAnswers: Array<() => unknown> = []) {
  const calls: Call[] = [];
  let next = 0;
  const create = (method: string, contentType: number) => async (param: unknown) => {
    calls.push({ method, param });
    return { operationID: "", event: method, data: { clientMsgID: `m${++next}`, contentType, param } };
  };
  const client = {
    createTextMessage: create("createTextMessage", 101),
    createTextAtMessage: create("createTextAtMessage", 106),
    createQuoteMessage: create("createQuoteMessage", 114),
    createImageMessageByFile: create("createImageMessageByFile", 102),
    createVideoMessageByFile: create("createVideoMessageByFile", 104),
    createFileMessageByFile: create("createFileMessageByFile", 105),
    createSoundMessageByFile: create("createSoundMessageByFile", 103),
    createCustomMessage: create("createCustomMessage", 110),
    createMergerMessage: create("createMergerMessage", 107),
    createForwardMessage: create("createForwardMessage", 101),
    async sendMessage(param: { message: Message }) {
      calls.push({ method: "sendMessage", param });
      const answer = sendAnswers.shift();
      if (answer) await answer();
      return { operationID: "", event: "", data: { ...param.message, status: 2 } };
    },
    revokeMessage: async (param: unknown) => calls.push({ method: "revokeMessage", param }),
    deleteMessage: async (param: unknown) => calls.push({ method: "deleteMessage", param }),
    changeInputStates: async (param: unknown) => calls.push({ method: "changeInputStates", param }),
  } as unknown as SendClient;
  const of = (method: string) => calls.filter((call) => call.method === method).map((c) => c.param);
  return { client, calls, of };
}

function setup(
  options: {
    sendAnswers?: Array<() => unknown>;
    failUploads?: string[];
    seals?: boolean;
    unreadablePictures?: boolean;
  } = {},
) {
  const core = fakeCore(options.sendAnswers);
  const conversations = createConversationStore({ indexMedia: () => undefined });
  const log: string[] = [];
  const uploads: string[] = [];
  const sleeps: number[] = [];
  const deps: SendDeps = {
    client: () => core.client,
    conversations,
    reloadHistory: async () => undefined,
    uuid: () => "U",
    objectUrl: () => "blob:x",
    imageSize: async () => ({ width: 4, height: 3 }),
    videoSnapshot: async () => ({
      file: new File(["j"], "snapshot.jpg", { type: "image/jpeg" }),
      duration: 2,
      width: 8,
      height: 6,
    }),
    async uploadWithRetry(file) {
      uploads.push(file.name);
      if (options.failUploads?.some((name) => file.name.startsWith(name)))
        throw new Error(`${file.name}: 500`);
      return `https://s/${file.name}`;
    },
    sealMedia: async (plain) => ({ sealed: plain, enc: ENC }),
    sealsMedia: async () => options.seals === true,
    text: () => ({ t: translate, selfID: "a" }),
    reconnect: vi.fn(async () => undefined),
    sleep: async (ms) => void sleeps.push(ms),
    log: (line) => log.push(line),
  };
  if (options.unreadablePictures) {
    const creates = core.client.createImageMessageByFile;
    core.client.createImageMessageByFile = async (param) => {
      await creates(param);
      throw new Error("unreadable picture");
    };
  }
  const sender = createSender(deps);
  let current: Conversation | null = PEER;
  const afterSend = vi.fn();
  const composer = createComposer({
    sender,
    timers: browserTimers,
    current: () => current,
    afterSend,
    threadMessages: () => conversations.messagesOf(current?.conversationID ?? ""),
    scrollToEnd: () => undefined,
    focus: () => undefined,
    chatHistoryTitle: () => "Chat history",
  });
  return {
    core,
    conversations,
    sender,
    composer,
    log,
    uploads,
    sleeps,
    deps,
    afterSend,
    open: (c: Conversation) => (current = c),
  };
}

type Composer = ReturnType<typeof createComposer>;

const photo = (name: string) => new File(["img"], name, { type: "image/png" });

afterEach(() => vi.useRealTimers());

describe("Enter", () => {
  it.each([
    [{ key: "Enter", shiftKey: false }, false, true],
    [{ key: "Enter", shiftKey: true }, false, false],
    [{ key: "Enter", shiftKey: false }, true, false],
    [{ key: "a", shiftKey: false }, false, false],
  ])("%j with the picker %s sends: %s", (key, picker, sends) => {
    expect(enterSends({ ...key, isComposing: false }, picker)).toBe(sends);
  });
});

describe("sending text", () => {
  it.each([
    ["with a reply, markup is sent as typed", true, "createQuoteMessage", { text: "**hi**" }],
    ["without, it is parsed into one bold entity", false, "createTextMessage", "hi"],
  ])("%s", async (_, withReply, method, expected) => {
    const { composer, core } = setup();
    if (withReply) composer.setReply({ clientMsgID: "q", contentType: 101, textElem: { content: "x" } });
    composer.setText("**hi**");
    await composer.submit();
    expect(core.of(method)[0]).toEqual(
      typeof expected === "string" ? expected : expect.objectContaining(expected),
    );
    const sent = core.of("sendMessage")[0] as { message: Message };
    if (!withReply)
      expect(JSON.parse(sent.message.ex ?? "")).toEqual({
        entities: [{ type: "bold", offset: 0, length: 2 }],
      });
    expect(composer.store.get()).toMatchObject({ text: "", replyTarget: null, error: "" });
  });

  it.each([
    ["a mention picked then deleted is not sent", ["Ann"], "hello", null],
    ["a mention picked twice is sent once", ["Ann", "Ann"], "@Ann hi", ["ua"]],
  ])("%s", async (_, picks, typed, mentioned) => {
    const { composer, core, open } = setup();
    open(GROUP);
    for (const name of picks) composer.pickMention({ atUserID: "ua", groupNickname: name }, `@${name} `);
    composer.setText(typed);
    await composer.submit();
    if (mentioned === null) {
      expect(core.of("createTextAtMessage")).toEqual([]);
      expect(core.of("createTextMessage")).toEqual([typed]);
    } else {
      expect(core.of("createTextAtMessage")).toEqual([
        { text: typed, atUserIDList: mentioned, atUsersInfo: [{ atUserID: "ua", groupNickname: "Ann" }] },
      ]);
    }
  });

  it("shows the mention picker only in groups, for '@' and a filter up to the caret", () => {
    const { composer, open } = setup();
    composer.setText("hi @an");
    expect(composer.store.get().picker).toBeNull();
    open(GROUP);
    composer.setText("hi @an");
    expect(composer.store.get().picker).toEqual({ filter: "an", at: 3 });
    composer.setText("hi @an there");
    expect(composer.store.get().picker).toBeNull();
  });

  it("sends typing true on change only and false after 3 s", () => {
    vi.useFakeTimers();
    const { composer, core } = setup();
    composer.setText("a");
    composer.setText("ab");
    vi.advanceTimersByTime(2_999);
    expect(core.of("changeInputStates")).toEqual([{ conversationID: PEER.conversationID, focus: true }]);
    vi.advanceTimersByTime(1);
    expect(core.of("changeInputStates")).toHaveLength(2);
    expect(core.of("changeInputStates")[1]).toMatchObject({ focus: false });
  });
});

describe("sendWithRetry", () => {
  const timeout = () => Promise.reject({ errCode: 10001, errMsg: "Network timeout error" });
  it.each([
    ["a timeout reconnects, waits 1,200 ms and succeeds", [timeout], true, 2, ""],
    [
      "a link closed under the send does the same",
      [() => Promise.reject({ errCode: 10000, errMsg: "conn has closed" })],
      true,
      2,
      "",
    ],
    ["a second failure marks it failed", [timeout, timeout], true, 3, "Network timeout error (code 10001)"],
    ["a refusal is not retried", [() => Promise.reject(new Error("forbidden"))], false, 3, "forbidden"],
  ])("%s", async (_, answers, retried, status, error) => {
    const { composer, conversations, sleeps, deps, log } = setup({ sendAnswers: answers });
    composer.setText("x");
    await composer.submit();
    expect(sleeps).toEqual(retried ? [1_200] : []);
    expect(deps.reconnect).toHaveBeenCalledTimes(retried ? 1 : 0);
    if (retried) expect(deps.reconnect).toHaveBeenCalledWith("send timeout");
    expect(conversations.messagesOf(PEER.conversationID).map((m) => m.status)).toEqual([status]);
    expect(composer.store.get().error).toBe(error);
    expect(log[0]).toBe("send -> recvID=b groupID=-");
  });

  it("resend replaces the failed message instead of appending", async () => {
    const { sender, conversations } = setup();
    conversations.appendMessages(PEER.conversationID, [{ clientMsgID: "f", status: 3 }]);
    await sender.resendMessage(PEER, { clientMsgID: "f", status: 3 });
    expect(conversations.messagesOf(PEER.conversationID)).toEqual([{ clientMsgID: "f", status: 2 }]);
  });
});

describe("files", () => {
  it("a PDF dropped with two photos goes at once as a file; the photos wait in the tray", async () => {
    const { composer, core, afterSend } = setup();
    const pdf = new File(["%PDF"], "Report.PDF", { type: "application/pdf" });
    await composer.addFiles([photo("a.png"), pdf, photo("b.png")]);
    expect(core.of("createFileMessageByFile")).toMatchObject([{ fileName: "Report.PDF", fileType: "pdf" }]);
    expect(composer.store.get().tray.map((f) => f.name)).toEqual(["a.png", "b.png"]);
    expect(composer.store.get().busy).toBe(false);
    // Each send, the file's and the tray's, asks again whether the conversation is encrypted.
    expect(afterSend).toHaveBeenCalledTimes(1);
    await composer.submit();
    expect(afterSend).toHaveBeenCalledTimes(2);
  });

  it("one photo with a caption sends a picture whose ex holds it, one record used three times", async () => {
    const { composer, core } = setup();
    await composer.addFiles([photo("a.png")]);
    composer.setText("look **here**");
    await composer.submit();
    const [param] = core.of("createImageMessageByFile") as Array<Record<string, unknown>>;
    expect(param!.sourcePicture).toEqual({
      uuid: "U",
      type: "image/png",
      size: 3,
      width: 4,
      height: 3,
      url: "blob:x",
    });
    expect(param!.bigPicture).toBe(param!.sourcePicture);
    expect(param!.snapshotPicture).toBe(param!.sourcePicture);
    const sent = (core.of("sendMessage")[0] as { message: Message }).message;
    expect(JSON.parse(sent.ex ?? "")).toEqual({
      caption: "look here",
      caption_entities: [{ type: "bold", offset: 5, length: 4 }],
    });
  });

  it("of three album files one fails twice: two items go out, the failed one returns with its reason", async () => {
    const { composer, core } = setup({ failUploads: ["b.png"] });
    await composer.addFiles([photo("a.png"), photo("b.png"), photo("c.png")]);
    composer.setText("cap");
    await composer.submit();
    const [custom] = core.of("createCustomMessage") as Array<{ data: string; description: string }>;
    const album = parseAlbum({ contentType: 110, customElem: { data: custom!.data } });
    expect(album?.items.map((item) => item.url)).toEqual(["https://s/a.png", "https://s/c.png"]);
    expect(custom!.description).toBe("cap");
    expect(composer.store.get().tray.map((f) => f.name)).toEqual(["b.png"]);
    expect(composer.store.get().error).toBe("b.png — b.png: 500");
  });

  it("when every album file fails, files and caption come back", async () => {
    const { composer, core } = setup({ failUploads: ["a.png", "b.png"] });
    await composer.addFiles([photo("a.png"), photo("b.png")]);
    composer.setText("cap");
    await composer.submit();
    expect(core.of("createCustomMessage")).toEqual([]);
    expect(composer.store.get()).toMatchObject({ text: "cap", error: "a.png: 500", busy: false });
    expect(composer.store.get().tray.map((f) => f.name)).toEqual(["a.png", "b.png"]);
  });

  // What the core answers when a part's upload stopped moving, on both tries.
  const STALLED = {
    errCode: 10001,
    errMsg: "Network timeout error PUT http://127.0.0.1:10002/object/part/u1/1 moved nothing for 10000 ms",
  };
  const stalled = () => Promise.reject(STALLED);

  it("a picture whose send failed is its failed row only: Resend there sends it once, the next Send sends nothing, and the line goes", async () => {
    const { composer, conversations, core } = setup({ sendAnswers: [stalled, stalled] });
    await composer.addFiles([photo("a.png")]);
    composer.setText("look");
    await composer.submit();
    const [failed] = conversations.messagesOf(PEER.conversationID);
    expect(failed?.status).toBe(3);
    expect(composer.store.get()).toMatchObject({ tray: [], text: "", error: errorText(STALLED) });

    await composer.resend(failed!);
    expect(conversations.messagesOf(PEER.conversationID).map((m) => [m.clientMsgID, m.status])).toEqual([
      [failed!.clientMsgID, 2],
    ]);
    expect(composer.store.get().error).toBe("");
    await composer.submit();
    expect(core.of("createImageMessageByFile")).toHaveLength(1);
    expect(core.of("sendMessage")).toHaveLength(3);
  });

  // What the user does after a picture's send failed, with the line it leaves: it goes only once the
  // failed message it reported is sent or gone.
  it.each<[string, (composer: Composer, failed: Message, older: Message) => Promise<void>, boolean]>([
    ["another message is resent", (composer, _failed, older) => composer.resend(older), true],
    ["another message is deleted", (composer, _failed, older) => composer.deleteMessage(older), true],
    ["the failed message is deleted", (composer, failed) => composer.deleteMessage(failed), false],
    [
      "the failed message is deleted among a selection",
      async (composer, failed, older) => {
        composer.startSelection(older.clientMsgID);
        composer.toggleSelection(failed.clientMsgID);
        await composer.deleteSelected();
      },
      false,
    ],
  ])("after a failed picture, when %s, the line stays: %s", async (_case, act, stays) => {
    const { composer, conversations } = setup({ sendAnswers: [stalled, stalled] });
    conversations.appendMessages(PEER.conversationID, [{ clientMsgID: "older", status: 3 }]);
    await composer.addFiles([photo("a.png")]);
    await composer.submit();
    const [older, failed] = conversations.messagesOf(PEER.conversationID);
    await act(composer, failed!, older!);
    expect(composer.store.get().error).toBe(stays ? errorText(STALLED) : "");
  });

  it("a picture whose message could not be made goes back to the tray with its caption", async () => {
    const { composer, conversations } = setup({ unreadablePictures: true });
    await composer.addFiles([photo("a.png")]);
    composer.setText("look");
    await composer.submit();
    expect(conversations.messagesOf(PEER.conversationID)).toEqual([]);
    expect(composer.store.get()).toMatchObject({ text: "look", error: "unreadable picture" });
    expect(composer.store.get().tray.map((f) => f.name)).toEqual(["a.png"]);
  });

  it("an album whose send failed is its failed row; only the file left out of it goes back to the tray", async () => {
    const { composer, conversations } = setup({ sendAnswers: [stalled, stalled], failUploads: ["b.png"] });
    await composer.addFiles([photo("a.png"), photo("b.png"), photo("c.png")]);
    composer.setText("cap");
    await composer.submit();
    expect(conversations.messagesOf(PEER.conversationID).map((m) => m.status)).toEqual([3]);
    expect(composer.store.get().tray.map((f) => f.name)).toEqual(["b.png"]);
    expect(composer.store.get().text).toBe("");
  });

  it.each([
    ["sealed", true, ["a.png.enc", "snapshot.jpg.enc", "v.mp4.enc"], true],
    ["plain", false, ["a.png", "snapshot.jpg", "v.mp4"], false],
  ])("album items upload %s", async (_, seals, names, withEnc) => {
    const { sender, core, uploads } = setup({ seals });
    const video = new File(["vid"], "v.mp4", { type: "video/mp4" });
    await sender.sendAlbum(PEER, [photo("a.png"), video], "");
    expect(uploads).toEqual(names);
    const [custom] = core.of("createCustomMessage") as Array<{ data: string; description: string }>;
    expect(custom!.description).toBe("[Photo]");
    const items = parseAlbum({ contentType: 110, customElem: { data: custom!.data } })!.items;
    expect(items[0]).toMatchObject({ type: "image", width: 4, height: 3 });
    expect(items[1]).toMatchObject({ type: "video", width: 8, height: 6, duration: 2 });
    expect(items[0]!.enc !== undefined).toBe(withEnc);
    expect(items[1]!.coverEnc !== undefined).toBe(withEnc);
  });
});

describe("selection and forward", () => {
  it("seven forwarded messages go as one chat history summarising the first five", async () => {
    const { composer, core, conversations } = setup();
    const seven = Array.from({ length: 7 }, (_, i) => ({
      clientMsgID: `s${i}`,
      contentType: 101,
      senderNickname: i === 0 ? undefined : `N${i}`,
      textElem: { content: `t${i}` },
    }));
    conversations.setMessages(PEER.conversationID, seven);
    composer.startSelection("s6");
    for (const message of seven.slice(0, 6)) composer.toggleSelection(message.clientMsgID);
    composer.forwardSelection();
    await composer.forwardTo(PEER);
    composer.closeForward();
    const [merge] = core.of("createMergerMessage") as Array<Record<string, unknown>>;
    expect(merge!.title).toBe("Chat history");
    expect((merge!.messageList as Message[]).map((m) => m.clientMsgID)).toEqual(
      seven.map((m) => m.clientMsgID),
    );
    expect(merge!.summaryList).toEqual([": t0", "N1: t1", "N2: t2", "N3: t3", "N4: t4"]);
    expect(composer.store.get().selection).toBeNull();
  });

  it("a conversation change keeps the draft and clears the rest", async () => {
    const { composer } = setup();
    await composer.addFiles([photo("a.png")]);
    composer.setText("draft");
    composer.setReply({ clientMsgID: "r" });
    composer.startSelection("r");
    composer.reset();
    expect(composer.store.get()).toMatchObject({
      text: "draft",
      replyTarget: null,
      tray: [],
      selection: null,
    });
  });
});

describe("voice", () => {
  it.each([
    [800, null],
    [1_400, 1],
  ])("a %d ms recording sends duration %s", async (lasted, duration) => {
    const { sender, core } = setup();
    let now = 5_000;
    let recorder!: RecorderLike;
    const stopped = vi.fn();
    const voice = createVoiceRecorder({
      openMicrophone: async () => ({ getTracks: () => [{ stop: stopped }] }),
      record: () =>
        (recorder = {
          mimeType: "audio/ogg",
          ondataavailable: null,
          onstop: null,
          start: () => undefined,
          stop: () => {
            recorder.ondataavailable?.({ data: new Blob(["sound"]) });
            recorder.onstop?.();
          },
        }),
      now: () => now,
      timers: browserTimers,
      showSeconds: () => undefined,
      send: (file, seconds) => sender.sendVoice(PEER, file, seconds),
      fail: () => undefined,
    });
    await voice.start();
    now += lasted;
    voice.stop();
    await Promise.resolve();
    expect(stopped).toHaveBeenCalled();
    const sounds = core.of("createSoundMessageByFile") as Array<{ duration: number; file: File }>;
    if (duration === null) expect(sounds).toEqual([]);
    else {
      expect(sounds[0]!.duration).toBe(duration);
      expect(sounds[0]!.file.name).toBe("voice-5000.webm");
      expect(sounds[0]!.file.type).toBe("audio/ogg");
    }
  });

  it("a microphone that cannot be opened starts nothing", async () => {
    const shown = vi.fn();
    const voice = createVoiceRecorder({
      openMicrophone: () => Promise.reject(new Error("denied")),
      record: () => {
        throw new Error("not reached");
      },
      now: () => 0,
      timers: browserTimers,
      showSeconds: shown,
      send: async () => undefined,
      fail: shown,
    });
    await voice.start();
    expect(voice.recording()).toBe(false);
    expect(shown).not.toHaveBeenCalled();
  });
});

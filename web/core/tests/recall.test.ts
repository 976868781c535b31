import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import {
  eventsNamed,
  sendSettled,
  signedInPair,
  storedMessage as storedIn,
  until,
  type TestCore,
} from "./helpers/core.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
afterAll(() => server.close());

const conversationID = "si_1001_1002";
const storedMessage = (test: TestCore, clientMsgID: string) => storedIn(test, conversationID, clientMsgID);

describe("a recalled message the user has not read stops counting", () => {
  let ada: TestCore;
  let ben: TestCore;
  beforeAll(async () => ({ ada, ben } = await signedInPair(server)));
  afterAll(async () => {
    await ada?.close();
    await ben?.close();
  });

  /** Ada sends a text and waits until it carries the server's seq; answers its client id. */
  const send = async (text: string) =>
    String((await sendSettled(ada, text, "1002", conversationID)).clientMsgID);
  const recall = (clientMsgID: string) => ada.call("revokeMessage", conversationID, clientMsgID);
  /** Waits until Ben's copy of the message is the recall. */
  const recalledAtBen = (clientMsgID: string) =>
    until(async () => expect((await storedMessage(ben, clientMsgID))?.contentType).toBe(2101));
  const arrivedAtBen = (clientMsgID: string) =>
    until(async () => expect(await storedMessage(ben, clientMsgID)).toBeDefined());
  /** Ben's count of the conversation's row and his total. */
  async function counts() {
    const conversation = JSON.parse(await ben.call<string>("getOneConversation", 1, "1001"));
    return { row: conversation.unreadCount, total: await ben.call<number>("getTotalUnreadMsgCount") };
  }
  async function relogin(): Promise<void> {
    await ben.call("logout");
    ben.events.length = 0;
    await ben.call("login", "1002", await server.token("1002", 5));
    await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
  }

  it("counts down by one for an unread message, not at all for a read one, and holds after the next login", async () => {
    const first = await send("first");
    const second = await send("second");
    await arrivedAtBen(second);
    expect(await counts()).toEqual({ row: 2, total: 2 });

    ben.events.length = 0;
    await recall(first);
    await until(async () => expect(await counts()).toEqual({ row: 1, total: 1 }));
    // The list and the badge hear of it without a reload.
    expect(eventsNamed(ben, "OnTotalUnreadMessageCountChanged").at(-1)?.data).toBe("1");
    const changed = eventsNamed(ben, "OnConversationChanged").flatMap(
      (event) => JSON.parse(event.data ?? "[]") as { unreadCount: number }[],
    );
    expect(changed.at(-1)?.unreadCount).toBe(1);
    await relogin();
    expect(await counts()).toEqual({ row: 1, total: 1 });

    // Read, then recalled: nothing left unread changes.
    await ben.call("markConversationMessageAsRead", conversationID);
    const third = await send("third");
    await arrivedAtBen(third);
    expect(await counts()).toEqual({ row: 1, total: 1 });
    await recall(second);
    await recalledAtBen(second);
    expect(await counts()).toEqual({ row: 1, total: 1 });
    await recall(third);
    await until(async () => expect(await counts()).toEqual({ row: 0, total: 0 }));
    await relogin();
    expect(await counts()).toEqual({ row: 0, total: 0 });
  });

  it("counts down for a message the sync counted without fetching it, recalled once he is back", async () => {
    await ben.call("markConversationMessageAsRead", conversationID);
    await ben.call("logout");
    const [early, late] = [await send("early"), await send("late")];
    ben.events.length = 0;
    await ben.call("login", "1002", await server.token("1002", 5));
    await arrivedAtBen(late);
    // Right after connecting only the newest is fetched; the one before it counts all the same.
    expect(await storedMessage(ben, early)).toBeUndefined();
    await until(async () => expect(await counts()).toEqual({ row: 2, total: 2 }));
    await recall(early);
    await until(async () => expect(await counts()).toEqual({ row: 1, total: 1 }));
  });

  // What Ben received before signing out, what Ada sent while he was away, what she recalled meanwhile, and
  // what is left for him to read when he is back.
  const away: { name: string; before: string[]; meanwhile: string[]; recalled: string[]; left: number }[] = [
    { name: "a message sent and recalled", before: [], meanwhile: ["a"], recalled: ["a"], left: 0 },
    {
      name: "a recalled message before another",
      before: [],
      meanwhile: ["a", "b"],
      recalled: ["a"],
      left: 1,
    },
    { name: "a message received before, recalled", before: ["a"], meanwhile: [], recalled: ["a"], left: 0 },
    {
      name: "a message received before, recalled, and another",
      before: ["a"],
      meanwhile: ["b"],
      recalled: ["a"],
      left: 1,
    },
  ];
  it.each(away)(
    "while away: $name leaves $left unread, also after the next login, and names Ada",
    async (c) => {
      await ben.call("markConversationMessageAsRead", conversationID);
      const ids = new Map<string, string>();
      for (const text of c.before) ids.set(text, await send(text));
      for (const id of ids.values()) await arrivedAtBen(id);
      expect((await counts()).row).toBe(c.before.length);
      await ben.call("logout");
      for (const text of c.meanwhile) ids.set(text, await send(text));
      for (const text of c.recalled) await recall(ids.get(text)!);
      ben.events.length = 0;
      await ben.call("login", "1002", await server.token("1002", 5));
      await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
      for (const text of c.recalled) {
        await recalledAtBen(ids.get(text)!);
        // Who recalled it shows from the row alone, also where the message itself never arrived.
        const row = await storedMessage(ben, ids.get(text)!);
        expect(JSON.parse(row.notificationElem.detail)).toMatchObject({ revokerNickname: "Ada" });
        if (c.meanwhile.includes(text)) expect(row).toMatchObject({ sendID: "1001", senderNickname: "Ada" });
      }
      expect(await counts()).toEqual({ row: c.left, total: c.left });
      expect(
        eventsNamed(ben, "OnTotalUnreadMessageCountChanged").at(-1)?.data ?? String(c.before.length),
      ).toBe(String(c.left));
      await relogin();
      expect(await counts()).toEqual({ row: c.left, total: c.left });
    },
  );
});

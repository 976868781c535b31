import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { UNREAD_TAIL_MAX } from "../src/sdk/syncer.ts";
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
    const early = await send("early");
    const later: string[] = [];
    for (let n = 0; n < UNREAD_TAIL_MAX; n++) later.push(await send(`later ${n}`));
    ben.events.length = 0;
    await ben.call("login", "1002", await server.token("1002", 5));
    await arrivedAtBen(later.at(-1)!);
    // Right after connecting only the newest unread are fetched; the one before them counts all the same.
    expect(await storedMessage(ben, early)).toBeUndefined();
    const unread = UNREAD_TAIL_MAX + 1;
    await until(async () => expect(await counts()).toEqual({ row: unread, total: unread }));
    await recall(early);
    await until(async () => expect(await counts()).toEqual({ row: unread - 1, total: unread - 1 }));
  });

  // What Ben received before signing out (and whether he read it), what Ada did while he was away, in
  // order ("x" sends x, "recall x" recalls it, "typing" starts or stops a typing notice), and what is left
  // for him to read when he is back. Right after connecting only a conversation's newest message was
  // fetched and every older seq counted, notices and recalled messages too.
  const away: { name: string; before: string[]; read?: boolean; meanwhile: string[]; left: number }[] = [
    { name: "a message sent and recalled", before: [], meanwhile: ["a", "recall a"], left: 0 },
    { name: "a recalled message before another", before: [], meanwhile: ["a", "b", "recall a"], left: 1 },
    { name: "a message recalled, then another", before: [], meanwhile: ["a", "recall a", "b"], left: 1 },
    { name: "a message received before, recalled", before: ["a"], meanwhile: ["recall a"], left: 0 },
    {
      name: "a message received before, recalled, and another",
      before: ["a"],
      meanwhile: ["b", "recall a"],
      left: 1,
    },
    {
      name: "a message read before, recalled, then another",
      before: ["a"],
      read: true,
      meanwhile: ["recall a", "b"],
      left: 1,
    },
    { name: "typing, then a message", before: [], meanwhile: ["typing", "typing", "a"], left: 1 },
    { name: "typing around a message", before: [], meanwhile: ["typing", "a", "typing", "typing"], left: 1 },
  ];
  it.each(away)(
    "while away: $name leaves $left unread, also after the next login, and names Ada",
    async (c) => {
      await ben.call("markConversationMessageAsRead", conversationID);
      const ids = new Map<string, string>();
      for (const text of c.before) ids.set(text, await send(text));
      for (const id of ids.values()) await arrivedAtBen(id);
      expect((await counts()).row).toBe(c.before.length);
      if (c.read) await ben.call("markConversationMessageAsRead", conversationID);
      const countedBefore = c.read ? 0 : c.before.length;
      await ben.call("logout");
      const recalled: string[] = [];
      let typing = false;
      for (const step of c.meanwhile) {
        if (step === "typing") await ada.call("changeInputStates", conversationID, (typing = !typing));
        else if (step.startsWith("recall ")) {
          recalled.push(step.slice("recall ".length));
          await recall(ids.get(recalled.at(-1)!)!);
        } else ids.set(step, await send(step));
      }
      ben.events.length = 0;
      await ben.call("login", "1002", await server.token("1002", 5));
      await until(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0));
      for (const text of recalled) {
        await recalledAtBen(ids.get(text)!);
        // Who recalled it shows from the row alone, also where the message itself never arrived.
        const row = await storedMessage(ben, ids.get(text)!);
        expect(JSON.parse(row.notificationElem.detail)).toMatchObject({ revokerNickname: "Ada" });
        if (c.meanwhile.includes(text)) expect(row).toMatchObject({ sendID: "1001", senderNickname: "Ada" });
      }
      expect(await counts()).toEqual({ row: c.left, total: c.left });
      expect(eventsNamed(ben, "OnTotalUnreadMessageCountChanged").at(-1)?.data ?? String(countedBefore)).toBe(
        String(c.left),
      );
      await relogin();
      expect(await counts()).toEqual({ row: c.left, total: c.left });
    },
  );
});

import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { systemClock } from "../src/connection/clock.ts";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { eventsNamed, loggedInCore, type TestCore } from "./helpers/core.ts";

let server: ImDevServer;
beforeAll(async () => (server = await startImDevServer()));
afterAll(() => server.close());

const first = <T>(list: T[]) => list[0] as T;

describe("two cores talking through the devserver", () => {
  let ada: TestCore;
  let ben: TestCore;
  beforeAll(async () => {
    ada = await loggedInCore(server, "1001", { clock: systemClock });
    ben = await loggedInCore(server, "1002", { clock: systemClock });
    await vi.waitFor(() => expect(eventsNamed(ben, "OnSyncServerFinish").length).toBeGreaterThan(0), { timeout: 10_000 });
    await vi.waitFor(() => expect(eventsNamed(ada, "OnSyncServerFinish").length).toBeGreaterThan(0), { timeout: 10_000 });
  });
  afterAll(async () => {
    await ada.close();
    await ben.close();
  });

  it("a message sent by one arrives at the other, is stored, announced and counted unread", async () => {
    const [created] = await ada.call<string[]>("createTextMessage", "hello Ben");
    const sent = JSON.parse(await ada.call<string>("sendMessage", created, "1002", "", "", false));
    expect(sent.status).toBe(2);
    expect(sent.textElem).toEqual({ content: "hello Ben" });

    await vi.waitFor(() => expect(eventsNamed(ben, "OnRecvNewMessages").length).toBe(1), { timeout: 10_000 });
    const announced = JSON.parse(first(eventsNamed(ben, "OnRecvNewMessages")).data ?? "[]");
    expect(announced.map((msg: { clientMsgID: string }) => msg.clientMsgID)).toEqual([sent.clientMsgID]);
    expect(await ben.call("getTotalUnreadMsgCount")).toBe(1);
    expect(eventsNamed(ben, "OnTotalUnreadMessageCountChanged").at(-1)?.data).toBe("1");

    const conversationID = "si_1001_1002";
    const page = JSON.parse(
      await ben.call<string>("getAdvancedHistoryMessageList", JSON.stringify({ conversationID, count: 20 })),
    );
    expect(page.messageList.map((msg: { textElem?: { content: string } }) => msg.textElem?.content)).toEqual(["hello Ben"]);
    const [conversation] = JSON.parse(await ben.call<string>("getConversationListSplit", 0, 20));
    expect(conversation).toMatchObject({ conversationID, unreadCount: 1, showName: "Ada", userID: "1001" });

    await ben.call("markConversationMessageAsRead", conversationID);
    expect(await ben.call("getTotalUnreadMsgCount")).toBe(0);
    expect(eventsNamed(ben, "OnTotalUnreadMessageCountChanged").at(-1)?.data).toBe("0");

    // The sender's own copy settled as sent with the server's seq.
    const find = JSON.stringify([{ conversationID, clientMsgIDList: [sent.clientMsgID] }]);
    await vi.waitFor(async () => {
      const own = JSON.parse(await ada.call<string>("findMessageList", find));
      expect(own.findResultItems[0].messageList[0]).toMatchObject({ status: 2, seq: 1 });
    });
  });
});

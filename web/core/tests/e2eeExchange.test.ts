// Two whole cores with encryption on, each with a real engine, talking through the devserver: what
// travels is an envelope, what each side stores and shows is the clear text.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startImDevServer, type ImDevServer } from "./helpers/devserver.ts";
import { encryptedCores, history, sendGroupText, sendText } from "./helpers/encryptedCore.ts";
import { LOCK_TEXTS } from "../src/e2ee/placeholders.ts";
import type { TestCore } from "./helpers/core.ts";
import { until } from "./helpers/core.ts";

let server: ImDevServer;
const { encryptedCore, hosts, close } = encryptedCores(() => server);
beforeAll(async () => (server = await startImDevServer()));
afterAll(async () => {
  await close();
  await server.close();
});

describe("encrypted exchange between two cores", () => {
  it("seals a text under the key group, opens it on the other side, and shows the sender its own copy", async () => {
    const ada = await encryptedCore("x2001");
    const ben = await encryptedCore("x2002");
    const conversationID = "si_x2001_x2002";
    const sent = await sendText(ada, "under the key group", "x2002");
    expect(sent.status).toBe(2);

    await until(async () =>
      expect((await history(ben, conversationID)).map((msg) => msg.textElem?.content)).toEqual([
        "under the key group",
      ]),
    );
    // Ada sealed it (its clear copy is in her sent cache) and Ben's engine opened it.
    const sealer = ada.core.deps.encryption?.active;
    expect(sealer?.sent.lookup(conversationID, sent.clientMsgID, 101)).toBeDefined();
    expect(await server.control("e2ee/group", { conversationID })).toMatchObject({
      exists: true,
      generation: 1,
    });
    expect(hosts[1]?.commands.some((command) => command.cmd === "e2ee_process_batch")).toBe(true);
    expect((await history(ada, conversationID)).map((msg) => msg.textElem?.content)).toEqual([
      "under the key group",
    ]);
  });

  it("a second device whose engine opens only after its first sync keeps the older messages locked, asks for them, and opens them from their authors' devices", async () => {
    const ada = await encryptedCore("x2011");
    const ben = await encryptedCore("x2012");
    const conversationID = "si_x2011_x2012";
    const older = [
      await sendText(ada, "from ada, earlier", "x2012"),
      await sendText(ben, "from ben, earlier", "x2011"),
    ];
    await until(async () => expect(await history(ben, conversationID)).toHaveLength(2));

    // Ben signs in on a second device whose engine is still opening when the sync hands over the
    // conversation's older envelopes: the open goes on only once that batch reached the receive hook.
    const ben2 = await encryptedCore("x2012", (test) => {
      const open = test.global.zqMlsNew as (...args: unknown[]) => Promise<unknown>;
      let handedOver!: () => void;
      const batch = new Promise<void>((resolve) => (handedOver = resolve));
      test.global.zqMlsNew = async (...args: unknown[]) => {
        await batch;
        return open(...args);
      };
      const hooks = test.core.deps.hooks;
      const receive = hooks.receive;
      hooks.receive = (ctx, id, msgs) => {
        if (id === conversationID) handedOver();
        return receive(ctx, id, msgs);
      };
    });
    await until(async () =>
      expect(
        Object.fromEntries(
          (await history(ben2, conversationID)).map((m) => [m.clientMsgID, m.textElem?.content]),
        ),
      ).toMatchObject({
        [older[0]!.clientMsgID]: "from ada, earlier",
        [older[1]!.clientMsgID]: "from ben, earlier",
      }),
    );
    // The wants and pending entries go once their rows are written back, just after they show opened.
    const sealer = ben2.core.deps.encryption?.active;
    await until(() =>
      expect([sealer?.resends.conversations(), sealer?.pendingMsgs.conversations()]).toEqual([[], []]),
    );
  });
  it("a member who joins a group is added by the next send and reads it; what came before shows as sent before he joined", async () => {
    const [ada, ben, cy] = [
      await encryptedCore("x2021"),
      await encryptedCore("x2022"),
      await encryptedCore("x2023"),
    ];
    const group = JSON.parse(
      await ada.call<string>(
        "createGroup",
        JSON.stringify({ memberUserIDs: ["x2022"], groupInfo: { groupName: "circle", groupType: 2 } }),
      ),
    ) as { groupID: string };
    const conversationID = `sg_${group.groupID}`;
    const texts = async (test: TestCore) =>
      Object.fromEntries(
        (await history(test, conversationID)).map((m) => [m.clientMsgID, m.textElem?.content]),
      );
    const before = await sendGroupText(ada, "before cy joined", group.groupID);
    await until(async () =>
      expect(await texts(ben)).toMatchObject({ [before.clientMsgID]: "before cy joined" }),
    );

    await ada.call("inviteUserToGroup", group.groupID, "", JSON.stringify(["x2023"]));
    const after = await sendGroupText(ada, "after cy joined", group.groupID);
    await until(async () =>
      expect(await texts(cy)).toMatchObject({
        [after.clientMsgID]: "after cy joined",
        [before.clientMsgID]: LOCK_TEXTS.joined,
      }),
    );
    // Nobody was asked to send the earlier message again.
    expect(cy.core.deps.encryption?.active?.resends.conversations()).toEqual([]);
  });
});

import { describe, expect, it } from "vitest";
import { FakeClock } from "../connection/clock.ts";
import { Context } from "../connection/context.ts";
import type { MsgData } from "../connection/messages.ts";
import type { Session } from "../sdk/session.ts";
import { testMessage } from "../../tests/helpers/e2eeDevice.ts";
import type { Encryption } from "./lifecycle.ts";
import { HIDDEN_PLACEHOLDER, lockedContent, UNREADABLE_CONTENT } from "./placeholders.ts";
import {
  E2EERecoverMessage,
  E2EERepairLockedMessages,
  E2EESendHandshake,
  handshakeTarget,
} from "./recovery.ts";
import { REFUSED } from "./ordered.ts";

const bytes = (text: string) => new TextEncoder().encode(text);
const LOCKED = new TextDecoder().decode(lockedContent("resend"));
type Row = Record<string, unknown>;

/** The parts of a signed-in session the callbacks use: message rows, the connection and the list. */
function fakeSession(rows: Row[], connected = true) {
  const pulls: number[][] = [];
  const changed: string[] = [];
  const updates: Array<[string, Row]> = [];
  const recounted: string[] = [];
  const session = {
    userID: "me",
    deps: { log: { debug() {}, info() {}, warn() {}, error() {} }, clock: new FakeClock() },
    db: {
      find: async (name: string, _conversationID: string, arg: unknown) => {
        if (name === "getMessage") return { ok: true, value: rows.find((row) => row.clientMsgID === arg) };
        if (name === "getMessageList") return { ok: true, value: rows.slice(0, Number(arg)) };
        if (name === "getLatestActiveMessage") return { ok: true, value: rows[0] };
        return { ok: true, value: undefined };
      },
      call: async (name: string, _conversationID: string, clientMsgID: string, fields: Row) => {
        if (name === "updateColumnsMessage") {
          updates.push([clientMsgID, fields]);
          Object.assign(rows.find((row) => row.clientMsgID === clientMsgID) ?? {}, fields);
        }
        if (name === "recountUnread") {
          recounted.push(...JSON.parse(clientMsgID).map((facts: Row) => facts.conversationID));
          return { ok: true, value: [] };
        }
        return { ok: true, value: undefined };
      },
    },
    store: {
      announceChanged: async (_op: string, id: string) => void changed.push(id),
      announceTotalUnread: async () => undefined,
    },
    conn: {
      IsConnected: () => connected,
      SendReqWaitResp: async (
        _ctx: Context,
        _type: unknown,
        req: { conversations: Array<{ seqs: number[] }> },
      ) => {
        const seqs = req.conversations[0]!.seqs;
        pulls.push(seqs);
        const Msgs = seqs.map((seq) =>
          testMessage({ seq, clientMsgID: `m${seq}`, sendID: "peer", content: bytes(`sealed ${seq}`) }),
        );
        return { ok: true, value: { msgs: { si_me_peer: { Msgs, isEnd: true } } } };
      },
    },
  };
  Object.assign(session.store, { deps: { db: session.db, loginUserID: "me", log: session.deps.log } });
  return { session: session as unknown as Session, pulls, changed, updates, recounted };
}

const row = (seq: number, fields: Row = {}): Row => ({
  clientMsgID: `m${seq}`,
  seq,
  sendID: "peer",
  contentType: 101,
  content: LOCKED,
  status: 2,
  ...fields,
});

describe("recovering stored rows", () => {
  it.each([
    // The unread count is decided again where the row may now count otherwise: shown again, or of
    // another kind than its placeholder.
    ["a locked row from its author", row(1), "peer", { content: '{"content":"hi"}', contentType: 102 }, true],
    [
      "the hidden row comes back into view",
      row(1, { status: 4, content: HIDDEN_PLACEHOLDER }),
      "",
      { status: 2 },
      true,
    ],
    ["a row of this user, sent again by another device of it", row(1, { sendID: "me" }), "me", {}, false],
  ])("rewrites %s", async (_name, stored, sender, expected, counted) => {
    const { session, changed, updates, recounted } = fakeSession([stored]);
    const failed = await E2EERecoverMessage(session, Context.background(), "si_me_peer", {
      ClientMsgID: "m1",
      ContentType: 102,
      Content: bytes('{"content":"hi"}'),
      Carrier: "",
      Sender: sender,
    });
    expect(failed).toBeUndefined();
    expect(updates[0]?.[1]).toMatchObject(expected);
    expect(changed).toEqual(["si_me_peer"]);
    expect(recounted).toEqual(counted ? ["si_me_peer"] : []);
  });

  it.each([
    ["a third party's redelivery", row(1), "mallory", REFUSED],
    ["a row that is not a placeholder", row(1, { content: '{"content":"mine"}' }), "peer", undefined],
  ])("leaves alone %s", async (_name, stored, sender, answer) => {
    const { session, updates } = fakeSession([stored]);
    const failed = await E2EERecoverMessage(session, Context.background(), "si_me_peer", {
      ClientMsgID: "m1",
      ContentType: 0,
      Content: bytes('{"content":"forged"}'),
      Carrier: "",
      Sender: sender,
    });
    expect([failed, updates]).toEqual([answer, []]);
  });

  it("reports a row not stored yet as an error, so the recovery waits for the insert", async () => {
    const { session } = fakeSession([]);
    const failed = await E2EERecoverMessage(session, Context.background(), "si_me_peer", {
      ClientMsgID: "m9",
      ContentType: 0,
      Content: bytes("x"),
      Carrier: "",
      Sender: "",
    });
    expect(failed && failed !== REFUSED ? failed.text : "").toContain("e2ee recover: row not stored yet");
  });
});

describe("locked-row repair", () => {
  const opening = (): Encryption =>
    ({
      active: {
        DecryptBatch: async (_ctx: Context, _id: string, msgs: MsgData[]) => {
          for (const msg of msgs) msg.content = bytes(`{"content":"open ${msg.seq}"}`);
        },
      },
    }) as unknown as Encryption;

  it("re-pulls 120 locked rows as 50, 50 and 20, skips what it tried before and what is not locked", async () => {
    const rows = [
      ...Array.from({ length: 120 }, (_, i) => row(i + 1)),
      row(200, { content: '{"content":"open"}' }),
      row(201, { content: UNREADABLE_CONTENT, contentType: 102 }),
      row(0),
    ];
    const { session, pulls } = fakeSession(rows);
    const outcome = await E2EERepairLockedMessages(
      session,
      opening(),
      Context.background(),
      "si_me_peer",
      new Set(),
    );
    expect(pulls.map((seqs) => seqs.length)).toEqual([50, 50, 20]);
    expect([outcome.repaired, outcome.attempted.length]).toEqual([120, 120]);
    expect(rows[0]?.content).toBe('{"content":"open 1"}');

    rows[5]!.content = LOCKED;
    const again = fakeSession(rows);
    const second = await E2EERepairLockedMessages(
      again.session,
      opening(),
      Context.background(),
      "si_me_peer",
      new Set(outcome.attempted),
    );
    expect([again.pulls, second.repaired]).toEqual([[], 0]);
  });
});

describe("handshake target", () => {
  it.each([
    ["a known single chat", "si_a_me", { conversationType: 1, userID: "a", groupID: "" }, [1, "a"]],
    ["a known group", "sg_g", { conversationType: 3, userID: "", groupID: "g" }, [3, "g"]],
    [
      "a known single chat without a peer",
      "si_a_me",
      { conversationType: 1, userID: "", groupID: "" },
      undefined,
    ],
    ["an unknown direct id", "si_a_me", undefined, [1, "a"]],
    ["an unknown group id", "sg_g1", undefined, [3, "g1"]],
    ["an id that names nothing", "sg_", undefined, undefined],
  ])("%s", (_name, conversationID, conversation, target) => {
    expect(handshakeTarget(conversationID, "me", conversation)).toEqual(target);
  });
});

describe("handshake sender", () => {
  it("sends one hidden text straight to the server: origin 100, every option off, no local row", async () => {
    const { session, updates } = fakeSession([]);
    const sent: Array<[unknown, number]> = [];
    (session.conn as unknown as { SendReqWaitResp: unknown }).SendReqWaitResp = async (
      _ctx: Context,
      _type: unknown,
      req: unknown,
      identifier: number,
    ) => {
      sent.push([req, identifier]);
      return { ok: true, value: {} };
    };
    (session as unknown as { config: unknown }).config = { platformID: 7 };
    expect(
      await E2EESendHandshake(session, Context.background(), "sg_g1", bytes("envelope")),
    ).toBeUndefined();
    expect(sent).toEqual([
      [
        expect.objectContaining({
          sendID: "me",
          groupID: "g1",
          sessionType: 3,
          senderPlatformID: 7,
          msgFrom: 100,
          contentType: 101,
          content: bytes("envelope"),
          options: {
            unreadCount: false,
            conversationUpdate: false,
            senderConversationUpdate: false,
            offlinePush: false,
          },
        }),
        1003,
      ],
    ]);
    expect(updates).toEqual([]);
    const failed = await E2EESendHandshake(session, Context.background(), "nothing", bytes("x"));
    expect(failed?.text).toContain("e2ee handshake: conversation id names no target");
  });
});

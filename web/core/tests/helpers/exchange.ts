// Clients exchanging messages through the devserver, then checking that nothing was lost or
// duplicated and that every conversation's seqs are in order. Used by a test (small) and by the
// load benchmark (10,000 messages).
import { systemClock } from "../../src/connection/clock.ts";
import { Context } from "../../src/connection/context.ts";
import { silentLogger } from "../../src/connection/events.ts";
import { WsPullMsgBySeqList, WsSendMsg, type FrameCompression } from "../../src/connection/frames.ts";
import { LongConnection, StatusConnected } from "../../src/connection/longConn.ts";
import {
  MsgData,
  PullMessageBySeqsReq,
  PullMessageBySeqsResp,
  SendMsgResp,
} from "../../src/connection/messages.ts";
import { nodeWebSocket, type ImDevServer } from "./devserver.ts";
import { Recorder } from "./recorder.ts";
import { textMsg } from "./wire.ts";

export interface ExchangeReport {
  messages: number;
  elapsedMs: number;
  problems: string[];
}

const conversationOf = (a: string, b: string) => `si_${[a, b].sort().join("_")}`;

export async function exchange(
  server: ImDevServer,
  users: string[],
  total: number,
  compression?: FrameCompression,
): Promise<ExchangeReport> {
  const clients = await Promise.all(
    users.map(async (userID) => {
      const recorder = new Recorder();
      const conn = new LongConnection({
        config: { wsAddr: server.wsAddr, userID, token: await server.token(userID), platformID: 7 },
        clock: systemClock,
        openSocket: nodeWebSocket,
        log: silentLogger,
        listener: recorder.listener,
        tokenErrorReaction: () => {},
        pushSink: recorder.pushSink,
        onlineStatus: recorder.onlineStatus,
        ...(compression ? { compression } : {}),
      });
      const [ctx, cancel] = Context.background("load").withCancel();
      conn.Run(ctx);
      return { userID, conn, recorder, cancel };
    }),
  );
  while (!clients.every((client) => client.conn.GetConnectionStatus() === StatusConnected)) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }

  const problems: string[] = [];
  const sent = new Map<string, Set<string>>(); // conversation → clientMsgIDs
  const started = performance.now();
  await Promise.all(
    clients.map(async (client, index) => {
      const share = Math.floor(total / clients.length) + (index < total % clients.length ? 1 : 0);
      const peers = clients.filter((other) => other !== client);
      // Up to ten in flight per client, as many as the outgoing queue holds.
      let next = 0;
      const worker = async () => {
        while (next < share) {
          const n = next++;
          const peer = peers[n % peers.length] as (typeof peers)[number];
          const clientMsgID = `${client.userID}-${n}`;
          const msg = textMsg(client.userID, peer.userID, clientMsgID, `message ${n}`);
          const result = await client.conn.SendReqWaitResp(
            Context.background(clientMsgID),
            MsgData,
            msg,
            WsSendMsg,
            SendMsgResp,
          );
          if (!result.ok) problems.push(`${clientMsgID}: ${result.error.toString()}`);
          const conversation = conversationOf(client.userID, peer.userID);
          if (!sent.has(conversation)) sent.set(conversation, new Set());
          sent.get(conversation)?.add(clientMsgID);
        }
      };
      await Promise.all(Array.from({ length: Number(process.env.WORKERS ?? 10) }, worker));
    }),
  );
  const expectedPushes = total;
  const deadline = performance.now() + 30_000;
  const pushedCount = () => clients.reduce((sum, c) => sum + c.recorder.pushes.length, 0);
  while (pushedCount() < expectedPushes && performance.now() < deadline)
    await new Promise((r) => setTimeout(r, 5));
  const elapsedMs = performance.now() - started;

  for (const client of clients) {
    // Pushes: each message from a peer exactly once, seqs rising per conversation.
    const lastSeq = new Map<string, number>();
    const seen = new Set<string>();
    for (const push of client.recorder.pushes) {
      for (const [conversation, pulled] of Object.entries(push.msgs)) {
        for (const msg of pulled.Msgs) {
          if (seen.has(msg.clientMsgID)) problems.push(`${client.userID} got ${msg.clientMsgID} twice`);
          seen.add(msg.clientMsgID);
          if (msg.seq <= (lastSeq.get(conversation) ?? 0))
            problems.push(`${client.userID}: seq ${msg.seq} out of order in ${conversation}`);
          lastSeq.set(conversation, msg.seq);
        }
      }
    }
    for (const [conversation, ids] of sent) {
      if (!conversation.split("_").includes(client.userID)) continue;
      // Everything a peer sent here was pushed to this client.
      for (const id of ids)
        if (!id.startsWith(`${client.userID}-`) && !seen.has(id))
          problems.push(`${client.userID} missed ${id}`);
      // The conversation as the server keeps it: seqs 1..n without gaps, every message once.
      const pulled = await client.conn.SendReqWaitResp(
        Context.background("pull"),
        PullMessageBySeqsReq,
        {
          userID: client.userID,
          seqRanges: [{ conversationID: conversation, begin: 1, end: ids.size, num: ids.size }],
        },
        WsPullMsgBySeqList,
        PullMessageBySeqsResp,
      );
      const msgs = pulled.ok ? (pulled.value.msgs[conversation]?.Msgs ?? []) : [];
      if (!pulled.ok) problems.push(`pull ${conversation}: ${pulled.error.toString()}`);
      msgs.forEach((msg, index) => {
        if (msg.seq !== index + 1) problems.push(`${conversation}: seq ${msg.seq} at position ${index + 1}`);
      });
      const pulledIDs = new Set(msgs.map((msg) => msg.clientMsgID));
      if (
        pulledIDs.size !== ids.size ||
        msgs.length !== ids.size ||
        [...ids].some((id) => !pulledIDs.has(id))
      ) {
        problems.push(`${conversation}: server holds ${msgs.length} messages, ${ids.size} were sent`);
      }
    }
  }

  for (const client of clients) {
    client.cancel();
    await client.conn.Stop();
  }
  return { messages: total, elapsedMs, problems: [...new Set(problems)].slice(0, 20) };
}

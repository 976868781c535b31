import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import WebSocket from "ws";
import { systemClock } from "../../core/src/connection/clock.ts";
import { Context } from "../../core/src/connection/context.ts";
import { silentLogger, type PushSink } from "../../core/src/connection/events.ts";
import {
  WsGetConvMaxReadSeq,
  WsGetNewestSeq,
  WsPullMsg,
  WsPullMsgBySeqList,
  WsSendMsg,
} from "../../core/src/connection/frames.ts";
import { LongConnection, StatusConnected } from "../../core/src/connection/longConn.ts";
import {
  GetConversationsHasReadAndMaxSeqReq,
  GetConversationsHasReadAndMaxSeqResp,
  GetMaxSeqReq,
  GetMaxSeqResp,
  GetSeqMessageReq,
  GetSeqMessageResp,
  MsgData,
  PullMessageBySeqsReq,
  PullMessageBySeqsResp,
  SendMsgResp,
  type PushMessages,
} from "../../core/src/connection/messages.ts";
import type { MessageType } from "../../core/src/connection/protobuf.ts";
import type { WebSocketLike } from "../../core/src/connection/socket.ts";
import { controlPrefix, controlSecretHeader, im, imWsPath } from "../src/im/index.ts";
import { emptyMsg } from "../src/im/messaging.ts";
import { startDevServer, type RunningDevServer } from "../src/server.ts";
import { until } from "../../core/tests/helpers/until.ts";

let server: RunningDevServer;
const stops: Array<() => Promise<unknown>> = [];

beforeEach(async () => {
  server = await startDevServer({ modules: [im] });
});
afterEach(async () => {
  for (const stop of stops.splice(0)) await stop();
  await server.close();
});

const token = (userID: string, platformID = 7) => server.context.imTokens.issue(userID, platformID);

async function api(tokenText: string, path: string, body: unknown = {}) {
  const response = await fetch(`${server.url}${path}`, {
    method: "POST",
    headers: { token: tokenText, operationID: "op-test", "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return (await response.json()) as { errCode: number; errMsg: string; data?: Record<string, unknown> };
}

async function control(path: string, body: unknown = {}, secret = server.context.controlSecret) {
  const response = await fetch(`${server.url}${controlPrefix}/${path}`, {
    method: "POST",
    headers: { [controlSecretHeader]: secret },
    body: JSON.stringify(body),
  });
  return (await response.json()) as Record<string, unknown>;
}

// A device: a long connection that records its pushes, decoded notifications included.
async function device(userID: string, platformID = 7) {
  const pushes: PushMessages[] = [];
  const sink: PushSink = { connected: () => {}, pushMessages: (push) => void pushes.push(push) };
  const conn = new LongConnection({
    config: {
      wsAddr: server.url.replace("http", "ws") + imWsPath,
      userID,
      token: token(userID, platformID),
      platformID,
    },
    clock: systemClock,
    openSocket: (url) => new WebSocket(url) as unknown as WebSocketLike,
    log: silentLogger,
    listener: {
      OnConnecting() {},
      OnConnectSuccess() {},
      OnConnectFailed() {},
      OnKickedOffline() {},
      OnUserTokenExpired() {},
      OnUserTokenInvalid() {},
    },
    tokenErrorReaction: () => {},
    pushSink: sink,
    onlineStatus: { subscribedUserIDs: () => [], statusChanged: () => undefined, disconnected: () => {} },
  });
  const [ctx, cancel] = Context.background("device").withCancel();
  conn.Run(ctx);
  stops.push(() => (cancel(), conn.Stop()));
  await until(() => expect(conn.GetConnectionStatus()).toBe(StatusConnected));
  const messages = () =>
    pushes.flatMap((push) =>
      [...Object.values(push.msgs), ...Object.values(push.notificationMsgs)].flatMap((p) => p.Msgs),
    );
  const notifications = () =>
    messages()
      .filter((msg) => msg.contentType >= 1000)
      .map((msg) => ({
        contentType: msg.contentType,
        tips: JSON.parse(JSON.parse(new TextDecoder().decode(msg.content)).detail) as Record<string, unknown>,
      }));
  return { conn, pushes, messages, notifications };
}

const send = (conn: LongConnection, msg: Partial<MsgData>) =>
  conn.SendReqWaitResp(
    Context.background("send"),
    MsgData,
    {
      ...emptyMsg(),
      msgFrom: 100,
      contentType: 101,
      content: new TextEncoder().encode('{"content":"x"}'),
      ...msg,
    },
    WsSendMsg,
    SendMsgResp,
  );

describe("IM devserver", () => {
  it("refuses REST calls and connections with a missing, foreign or expired token", async () => {
    expect(await api("nope", "/user/get_users_info", { userIDs: ["1001"] })).toMatchObject({ errCode: 1507 });
    const expired = token("1001");
    server.context.imTokens.expire(expired);
    expect(await api(expired, "/user/get_users_info")).toMatchObject({ errCode: 1501 });
    const first = await new Promise<string>((resolve) => {
      const socket = new WebSocket(
        `${server.url.replace("http", "ws")}${imWsPath}?sendID=1002&platformID=7&token=${token("1001")}`,
      );
      socket.on("message", (data) => resolve(String(data)));
    });
    expect(JSON.parse(first)).toMatchObject({ errCode: 1502 });
  });

  it("a user's link down cuts their REST calls as well as their connects; other users' go through; up again they are answered", async () => {
    const ada = token("1001");
    const ben = token("1002");
    const outcome = (tokenText: string) =>
      api(tokenText, "/user/get_users_info", { userIDs: ["1001"] }).then(
        (answer) => answer.errCode,
        () => "cut",
      );
    await control("link", { userID: "1001", down: true });
    expect([await outcome(ada), await outcome(ben)]).toEqual(["cut", 0]);
    await control("link", { userID: "1001", down: false });
    expect(await outcome(ada)).toBe(0);
  });

  it("issues tokens through the control API only with its secret", async () => {
    for (const secret of ["", "wrong"])
      expect(await control("token", { userID: "1001" }, secret)).toEqual({
        error: "control secret required",
      });
    const stats = await fetch(`${server.url}${controlPrefix}/stats`);
    expect(stats.status).toBe(403);
    const issued = await control("token", { userID: "1001" });
    expect(await api(String(issued.token), "/user/get_users_info", { userIDs: ["1001"] })).toMatchObject({
      errCode: 0,
    });
  });

  it("takes a group's owner from the caller's token and answers group reads to members", async () => {
    const ada = token("1001");
    const ben = token("1002");
    const groupInfo = { groupName: "team", notification: "members only", ex: "private" };
    expect(
      await api(ben, "/group/create_group", { ownerUserID: "1001", memberUserIDs: ["1003"], groupInfo }),
    ).toMatchObject({ errCode: 1002 });
    const created = await api(ada, "/group/create_group", { memberUserIDs: ["1003"], groupInfo });
    const groupID = (created.data?.groupInfo as { groupID: string }).groupID;
    expect(created.data?.groupInfo).toMatchObject({ ownerUserID: "1001", creatorUserID: "1001" });

    const pagination = { pageNumber: 1, showNumber: 10 };
    const reads: Array<[string, Record<string, unknown>]> = [
      ["/group/get_group_members_info", { groupID, userIDs: ["1001"] }],
      ["/group/get_group_member_list", { groupID, pagination }],
      ["/group/get_full_group_member_user_ids", { groupID }],
      ["/group/get_incremental_group_members", { groupID }],
    ];
    for (const [path, body] of reads) {
      expect(await api(ben, path, body), path).toMatchObject({ errCode: 1205 });
      expect(await api(ada, path, body), path).toMatchObject({ errCode: 0 });
    }
    const batch = await api(ben, "/group/get_incremental_group_members_batch", { reqList: [{ groupID }] });
    expect(batch.data).toEqual({ respList: {} });

    // A non-member sees what it needs to ask to join, not the members' notification or extra data.
    const seen = await api(ben, "/group/get_groups_info", { groupIDs: [groupID] });
    const shown = (seen.data?.groupInfos as Array<Record<string, unknown>>)[0];
    expect(shown).toMatchObject({ groupID, groupName: "team", memberCount: 2 });
    expect(shown).not.toHaveProperty("notification");
    expect(shown).not.toHaveProperty("ex");
    const full = await api(ada, "/group/get_groups_info", { groupIDs: [groupID] });
    expect(full.data?.groupInfos).toMatchObject([{ notification: "members only", ex: "private" }]);
  });

  it("runs a friend request to friendship with notifications, and the blacklist stops messages", async () => {
    const ada = token("1001");
    const ben = token("1002");
    const benDevice = await device("1002");
    expect(
      await api(ada, "/friend/add_friend", { fromUserID: "1001", toUserID: "1002", reqMsg: "hi" }),
    ).toMatchObject({
      errCode: 0,
    });
    const received = await api(ben, "/friend/get_friend_apply_list", {
      userID: "1002",
      pagination: { pageNumber: 1, showNumber: 10 },
    });
    expect(received.data).toMatchObject({
      FriendRequests: [{ fromUserID: "1001", toUserID: "1002", reqMsg: "hi" }],
      total: 1,
    });
    // Someone else cannot answer for Ben.
    expect(
      await api(ada, "/friend/add_friend_response", {
        fromUserID: "1001",
        toUserID: "1002",
        handleResult: 1,
      }),
    ).toMatchObject({
      errCode: 1002,
    });
    await api(ben, "/friend/add_friend_response", {
      fromUserID: "1001",
      toUserID: "1002",
      handleResult: 1,
      handleMsg: "ok",
    });
    const friends = await api(ada, "/friend/get_friend_list", {
      userID: "1001",
      pagination: { pageNumber: 1, showNumber: 10 },
    });
    expect(friends.data).toMatchObject({
      friendsInfo: [{ ownerUserID: "1001", friendUser: { userID: "1002", nickname: "Ben" } }],
    });
    await until(() =>
      expect(benDevice.notifications().map((n) => n.contentType)).toEqual([1203, 1201, 1204]),
    );
    expect(benDevice.notifications()[1]?.tips).toMatchObject({
      fromToUserID: { fromUserID: "1002", toUserID: "1001" },
      handleMsg: "ok",
    });
    const incremental = await api(ada, "/friend/get_incremental_friends", {
      userID: "1001",
      versionID: "",
      version: 0,
    });
    expect(incremental.data).toMatchObject({ full: true, insert: [{ friendUser: { userID: "1002" } }] });
    const again = await api(ada, "/friend/get_incremental_friends", {
      userID: "1001",
      versionID: incremental.data?.versionID,
      version: incremental.data?.version,
    });
    expect(again.data).not.toHaveProperty("insert");

    await api(ada, "/friend/add_black", { ownerUserID: "1001", blackUserID: "1002" });
    expect((await send(benDevice.conn, { sendID: "1002", recvID: "1001", sessionType: 1 })).ok).toBe(false);
    expect((await api(ada, "/friend/get_black_list", { userID: "1001" })).data).toMatchObject({
      blacks: [{ blackUserInfo: { userID: "1002" } }],
    });
  });

  it.each([
    ["/group/get_joined_group_list", "fromUserID"],
    ["/group/get_full_join_group_ids", "userID"],
    ["/group/get_incremental_join_groups", "userID"],
    ["/group/get_recv_group_applicationList", "fromUserID"],
    ["/group/get_user_req_group_applicationList", "userID"],
    ["/group/get_group_application_unhandled_count", "userID"],
  ])("answers %s only for the caller", async (path, key) => {
    const ada = token("1001");
    const pagination = { pageNumber: 1, showNumber: 10 };
    expect(await api(ada, path, { [key]: "1002", pagination })).toMatchObject({ errCode: 1002 });
    expect(await api(ada, path, { [key]: "1001", pagination })).toMatchObject({ errCode: 0 });
  });

  it("pushes a group message to every member's devices, the sender's other device too, but not back to the sender", async () => {
    const ada = token("1001");
    const adaPhone = await device("1001", 2);
    const adaDesk = await device("1001", 7);
    const ben = await device("1002");
    const li = await device("1003");
    const created = await api(ada, "/group/create_group", {
      ownerUserID: "1001",
      memberUserIDs: ["1002", "1003"],
      groupInfo: { groupName: "team", needVerification: 0 },
    });
    const groupID = (created.data?.groupInfo as { groupID: string }).groupID;
    expect(created.data?.groupInfo).toMatchObject({ groupName: "team", memberCount: 3, ownerUserID: "1001" });
    expect(await send(adaDesk.conn, { sendID: "1001", groupID, sessionType: 3 })).toMatchObject({ ok: true });
    const groupMessages = (d: { messages: () => MsgData[] }) =>
      d.messages().filter((m) => m.contentType === 101);
    await until(() => {
      for (const d of [adaPhone, ben, li]) expect(groupMessages(d)).toHaveLength(1);
    });
    expect(groupMessages(adaDesk)).toHaveLength(0);
    // The group's first message follows the line of its creation.
    expect(groupMessages(ben)[0]).toMatchObject({ groupID, seq: 2, senderNickname: "Ada" });

    await api(ada, "/group/kick_group", { groupID, kickedUserIDs: ["1003"] });
    await until(() => expect(li.notifications().map((n) => n.contentType)).toContain(1508));
    expect((await send(li.conn, { sendID: "1003", groupID, sessionType: 3 })).ok).toBe(false);
    const members = await api(ada, "/group/get_group_member_list", {
      groupID,
      pagination: { pageNumber: 1, showNumber: 10 },
    });
    expect(members.data).toMatchObject({ total: 2 });
  });

  it("tells a group's changes in its conversation, never a member's forged one, and a dismissed group takes no message", async () => {
    const ada = token("1001");
    const ben = await device("1002");
    const created = await api(ada, "/group/create_group", {
      memberUserIDs: ["1002"],
      groupInfo: { groupName: "short-lived" },
    });
    const groupID = (created.data?.groupInfo as { groupID: string }).groupID;
    await api(ada, "/group/set_group_info_ex", { groupID, notification: "soon gone" });
    // A member cannot tell a change of its own making as a line: notices come from the server alone.
    const forged = await send(ben.conn, {
      sendID: "1002",
      groupID,
      sessionType: 3,
      msgFrom: 200,
      contentType: 1508,
      content: new TextEncoder().encode(JSON.stringify({ detail: '{"kickedUserList":[{"userID":"1001"}]}' })),
    });
    expect(forged.ok ? "sent" : forged.error.code).toBe(1002);
    await api(ada, "/group/dismiss_group", { groupID });
    const lines = () =>
      ben.pushes.flatMap((push) => push.msgs[`sg_${groupID}`]?.Msgs ?? []).map((m) => [m.seq, m.contentType]);
    await until(() =>
      expect(lines()).toEqual([
        [1, 1501],
        [2, 1519],
        [3, 1511],
      ]),
    );
    for (const [who, conn] of [
      ["1002", ben.conn],
      ["1001", (await device("1001")).conn],
    ] as const) {
      const refused = await send(conn, { sendID: who, groupID, sessionType: 3 });
      expect(refused.ok ? "sent" : refused.error.code).toBe(1206);
    }
    // The members still see what the group was.
    const info = await api(ada, "/group/get_groups_info", { groupIDs: [groupID] });
    expect(info.data?.groupInfos).toMatchObject([{ groupID, status: 2 }]);

    // A channel's thread holds its posts only: its life stays in its notification stream.
    const channel = await api(ada, "/group/create_group", {
      memberUserIDs: ["1002"],
      groupInfo: { groupName: "news", ex: '{"zelquin_type":"channel"}' },
    });
    const channelID = (channel.data?.groupInfo as { groupID: string }).groupID;
    await until(() => expect(ben.pushes.some((push) => push.notificationMsgs[`n_${channelID}`])).toBe(true));
    expect(ben.pushes.some((push) => push.msgs[`sg_${channelID}`])).toBe(false);
  });

  it("keeps read marks and revokes per conversation", async () => {
    const ada = token("1001");
    const ben = token("1002");
    const adaDevice = await device("1001");
    const benDevice = await device("1002");
    for (let i = 0; i < 3; i++)
      await send(adaDevice.conn, { sendID: "1001", recvID: "1002", sessionType: 1 });
    const conversationID = "si_1001_1002";
    await api(ben, "/msg/mark_conversation_as_read", { conversationID, userID: "1002", hasReadSeq: 2 });
    const seqs = await benDevice.conn.SendReqWaitResp(
      Context.background("seqs"),
      GetConversationsHasReadAndMaxSeqReq,
      { userID: "1002", conversationIDs: [conversationID] },
      WsGetConvMaxReadSeq,
      GetConversationsHasReadAndMaxSeqResp,
    );
    expect(seqs).toMatchObject({
      ok: true,
      value: { seqs: { [conversationID]: { maxSeq: 3, hasReadSeq: 2 } } },
    });
    await until(() => expect(adaDevice.notifications().map((n) => n.contentType)).toContain(2200));

    expect(await api(ben, "/msg/revoke_msg", { conversationID, seq: 1, userID: "1002" })).toMatchObject({
      errCode: 1002,
    });
    expect(await api(ada, "/msg/revoke_msg", { conversationID, seq: 1, userID: "1001" })).toMatchObject({
      errCode: 0,
    });
    await until(() =>
      expect(benDevice.notifications().find((n) => n.contentType === 2101)?.tips).toMatchObject({
        seq: 1,
        conversationID,
      }),
    );
    const revokeTips = benDevice.messages().find((m) => m.contentType === 2101);
    expect(revokeTips).toMatchObject({ seq: 4 });
  });

  it("uploads an object in signed parts, resumes with new signatures and knows the content afterwards", async () => {
    const ada = token("1001");
    await control("part_limit", { minPartSize: 4, maxPartSize: 1024, maxNumSize: 100 });
    const content = Buffer.from("0123456789");
    const parts = [content.subarray(0, 4), content.subarray(4, 8), content.subarray(8)];
    const md5 = (data: Buffer | string) => createHash("md5").update(data).digest("hex");
    const partHashes = parts.map((part) => md5(part));
    const hash = md5(partHashes.join(","));
    const initiated = await api(ada, "/object/initiate_multipart_upload", {
      hash,
      size: 10,
      partSize: 4,
      maxParts: 2,
      name: "1001/digits.txt",
      contentType: "text/plain",
    });
    const upload = initiated.data?.upload as {
      uploadID: string;
      partSize: number;
      sign: {
        parts: Array<{ url: string; query: Array<{ key: string; values: string[] }> }>;
        query: Array<{ key: string; values: string[] }>;
      };
    };
    expect(upload.partSize).toBe(4);
    expect(upload.sign.parts).toHaveLength(2);
    const put = (url: string, query: Array<{ key: string; values: string[] }>, body: Buffer) => {
      const target = new URL(url);
      for (const { key, values } of query) for (const value of values) target.searchParams.append(key, value);
      return fetch(target, { method: "PUT", body: new Uint8Array(body) });
    };
    const first = upload.sign.parts[0] as (typeof upload.sign.parts)[number];
    expect((await put(first.url, [...upload.sign.query, ...first.query], parts[0] as Buffer)).status).toBe(
      200,
    );
    expect((await put(first.url, upload.sign.query, parts[0] as Buffer)).status).toBe(403);
    // Resume: fresh signatures for the remaining parts.
    const signed = await api(ada, "/object/auth_sign", { uploadID: upload.uploadID, partNumbers: [2, 3] });
    const sign = signed.data as typeof upload.sign;
    for (const [index, part] of sign.parts.entries()) {
      expect((await put(part.url, [...sign.query, ...part.query], parts[index + 1] as Buffer)).status).toBe(
        200,
      );
    }
    const done = await api(ada, "/object/complete_multipart_upload", {
      uploadID: upload.uploadID,
      parts: partHashes,
      name: "1001/digits.txt",
      contentType: "text/plain",
    });
    const url = done.data?.url as string;
    expect(await (await fetch(url)).text()).toBe("0123456789");
    const known = await api(ada, "/object/initiate_multipart_upload", {
      hash,
      size: 10,
      partSize: 4,
      maxParts: 2,
      name: "1001/again.txt",
    });
    expect(known.data).not.toHaveProperty("upload");
    expect(await (await fetch(known.data?.url as string)).text()).toBe("0123456789");
  });
});

describe("who may read and write what", () => {
  it("refuses a user's reads and writes of what is not theirs, with the IM server's refusal", async () => {
    // Ada and Ben chat; Ada, Ben, Li and Mo share a group; Li is removed and Mo leaves; Xi is in nothing.
    const [ada, ben, li, mo, xi] = ["1001", "1002", "1003", "1005", "1004"].map((id) => ({
      id,
      token: token(id),
    })) as Array<{ id: string; token: string }>;
    const adaDevice = await device(ada!.id);
    const created = await api(ada!.token, "/group/create_group", {
      memberUserIDs: [ben!.id, li!.id, mo!.id],
      groupInfo: { groupName: "team" },
    });
    const groupID = (created.data?.groupInfo as { groupID: string }).groupID;
    const [single, group, stream] = ["si_1001_1002", `sg_${groupID}`, `n_${groupID}`];
    const say = (msg: Partial<MsgData>) => send(adaDevice.conn, { sendID: ada!.id, ...msg });
    await say({ recvID: ben!.id, sessionType: 1, clientMsgID: "to-ben" });
    await say({ groupID, sessionType: 3, clientMsgID: "before" });
    await api(ada!.token, "/group/kick_group", { groupID, kickedUserIDs: [li!.id] });
    expect((await api(mo!.token, "/group/quit_group", { groupID })).errCode).toBe(0);
    await say({ groupID, sessionType: 3, clientMsgID: "after" });
    await api(ada!.token, "/group/set_group_info_ex", { groupID, groupName: "renamed" });
    // A record of its own for each conversation gives Xi nothing.
    for (const conversationID of [single, group, stream])
      expect(
        (
          await api(xi!.token, "/conversation/set_conversations", {
            userIDs: [xi!.id],
            conversation: { conversationID, conversationType: 3, groupID },
          })
        ).errCode,
      ).toBe(0);

    const devices = new Map<string, Awaited<ReturnType<typeof device>>>();
    // One request over the user's own long connection.
    const ask = async <Req, Resp>(
      userID: string,
      requestType: MessageType<Req>,
      request: Partial<Req>,
      identifier: number,
      answerType: MessageType<Resp>,
    ) => {
      if (!devices.has(userID)) devices.set(userID, await device(userID));
      const conn = devices.get(userID)!.conn;
      return conn.SendReqWaitResp(Context.background("ask"), requestType, request, identifier, answerType);
    };
    const pull = async (userID: string, conversationID: string) => {
      const range = { conversationID, begin: 1, end: 100, num: 100 };
      const answer = await ask(
        userID,
        PullMessageBySeqsReq,
        { userID, seqRanges: [range] },
        WsPullMsgBySeqList,
        PullMessageBySeqsResp,
      );
      if (!answer.ok) return answer.error.code;
      const pulled = answer.value.msgs[conversationID] ?? answer.value.notificationMsgs[conversationID];
      return (pulled?.Msgs ?? []).map((msg) => (msg.contentType >= 1000 ? msg.contentType : msg.clientMsgID));
    };
    const pullSeqs = async (userID: string, conversationID: string) => {
      const conversations = [{ conversationID, seqs: [1, 2, 3] }];
      const answer = await ask(
        userID,
        GetSeqMessageReq,
        { userID, conversations },
        WsPullMsg,
        GetSeqMessageResp,
      );
      if (!answer.ok) return answer.error.code;
      return answer.value.msgs[conversationID]?.Msgs.map((msg) =>
        msg.contentType >= 1000 ? msg.contentType : msg.clientMsgID,
      );
    };
    const newest = async (userID: string) => {
      const answer = await ask(userID, GetMaxSeqReq, { userID }, WsGetNewestSeq, GetMaxSeqResp);
      expect(answer.ok).toBe(true);
      return answer.ok ? answer.value.maxSeqs : {};
    };
    // Ada stores a photo in one part; Xi learns its hash.
    const md5 = (data: string) => createHash("md5").update(data).digest("hex");
    await control("part_limit", { minPartSize: 8, maxPartSize: 1024, maxNumSize: 100 });
    const hash = md5(md5("ada's"));
    const upload = (tokenText: string, name: string, uploadHash = hash) =>
      api(tokenText, "/object/initiate_multipart_upload", {
        hash: uploadHash,
        size: 5,
        partSize: 8,
        maxParts: 1,
        name,
      });
    const started = (await upload(ada!.token, "1001/photo.jpg")).data?.upload as {
      uploadID: string;
      sign: {
        query: Array<{ key: string; values: string[] }>;
        parts: Array<{ url: string; query: Array<{ key: string; values: string[] }> }>;
      };
    };
    const part = started.sign.parts[0]!;
    const target = new URL(part.url);
    for (const { key, values } of [...started.sign.query, ...part.query])
      for (const value of values) target.searchParams.append(key, value);
    expect((await fetch(target, { method: "PUT", body: "ada's" })).status).toBe(200);
    const complete = (tokenText: string, name: string) =>
      api(tokenText, "/object/complete_multipart_upload", {
        uploadID: started.uploadID,
        parts: [md5("ada's")],
        name,
      });
    const photo = (await complete(ada!.token, "1001/photo.jpg")).data?.url as string;

    const table: Array<[string, () => Promise<unknown>, unknown]> = [
      ["Xi pulls the single chat", () => pull(xi!.id, single), 1002],
      ["Xi pulls the group", () => pull(xi!.id, group), 1002],
      ["Xi pulls the group's notifications", () => pull(xi!.id, stream), 1002],
      ["Xi pulls group seqs by number", () => pullSeqs(xi!.id, group), 1002],
      [
        "Xi's newest seqs name none of them",
        async () => Object.keys(await newest(xi!.id)).filter((id) => [single, group, stream].includes(id)),
        [],
      ],
      // The group's life is told in its conversation, in order with its messages.
      [
        "Ben, a member, pulls the group",
        () => pull(ben!.id, group),
        [1501, "before", 1508, 1504, "after", 1520],
      ],
      ["Li, removed, pulls the group up to the removal", () => pull(li!.id, group), [1501, "before", 1508]],
      [
        "Mo, who left, pulls the group up to leaving",
        () => pull(mo!.id, group),
        [1501, "before", 1508, 1504],
      ],
      ["Mo's group seqs by number", () => pullSeqs(mo!.id, group), [1501, "before", 1508]],
      ["Li's newest seq of the group", async () => (await newest(li!.id))[group], 3],
      ["Li finds none of it in the group's notification stream", () => pull(li!.id, stream), []],
      [
        "Xi marks the group read",
        () =>
          api(xi!.token, "/msg/mark_conversation_as_read", {
            conversationID: group,
            userID: xi!.id,
            hasReadSeq: 2,
          }).then((a) => a.errCode),
        1002,
      ],
      [
        "Xi uploads under Ada's name",
        () => upload(xi!.token, "1001/photo.jpg", md5("other")).then((a) => a.errCode),
        1002,
      ],
      [
        "Xi completes under Ada's name",
        () => complete(xi!.token, "1001/photo.jpg").then((a) => a.errCode),
        1002,
      ],
      [
        "Xi names the photo's hash: an upload of its own to fill",
        async () => {
          const answer = await upload(xi!.token, "1004/photo.jpg");
          return [answer.errCode, Object.keys(answer.data ?? {})];
        },
        [0, ["upload"]],
      ],
      [
        "Ada names it again: known content",
        async () => {
          const answer = await upload(ada!.token, "1001/again.jpg");
          return [answer.errCode, Object.keys(answer.data ?? {})];
        },
        [0, ["url"]],
      ],
      ["Ada's photo is as it was", async () => (await fetch(photo)).text(), "ada's"],
    ];
    for (const [name, act, expected] of table) expect([name, await act()]).toEqual([name, expected]);
  });
});
describe("e2ee transfers, backups and linked devices", () => {
  it("assembles a chunked transfer for the same account only, and drops it on delete", async () => {
    const phone = token("u1", 1);
    const desktop = token("u1", 7);
    const upload = (chunkIndex: number, data: string) =>
      api(phone, "/e2ee/transfer/upload", {
        sessionID: "s1",
        chunkIndex,
        totalChunks: 2,
        senderPubKey: "AAEC",
        data,
      });
    const download = (tokenText: string, extra: Record<string, unknown> = {}) =>
      api(tokenText, "/e2ee/transfer/download", { sessionID: "s1", ...extra });

    expect((await upload(1, "BAU=")).errCode).toBe(0);
    expect((await download(desktop)).data).toEqual({ received: 1, total: 2, senderPubKey: "AAEC" });
    expect((await upload(0, "AQID")).errCode).toBe(0);
    expect((await download(desktop)).data).toEqual({
      ready: true,
      received: 2,
      total: 2,
      senderPubKey: "AAEC",
      data: "AQIDBAU=",
    });
    expect((await download(token("u2"))).data).toEqual({});
    expect((await download(desktop, { delete: true })).errCode).toBe(0);
    expect((await download(desktop)).data).toEqual({});
  });

  it.each([
    ["a chunk index past the total", { chunkIndex: 2, totalChunks: 2 }],
    ["no chunks at all", { chunkIndex: 0, totalChunks: 0 }],
    ["data that is not base64", { chunkIndex: 0, totalChunks: 1, data: "a b" }],
  ])("refuses an upload with %s", async (_, fields) => {
    const body = { sessionID: "s1", senderPubKey: "AAEC", data: "AQID", ...fields };
    expect((await api(token("u1"), "/e2ee/transfer/upload", body)).errCode).toBe(1001);
  });

  it("keeps one backup per account until it is deleted", async () => {
    const phone = token("u1", 1);
    const desktop = token("u1", 7);
    expect((await api(desktop, "/e2ee/backup/get")).data).toEqual({});
    await api(phone, "/e2ee/backup/put", { blob: "AQID", keyID: "0a0b0c0d" });
    const got = (await api(desktop, "/e2ee/backup/get")).data!;
    expect(got).toMatchObject({ exists: true, blob: "AQID", keyID: "0a0b0c0d" });
    expect(got.updatedAt).toBeGreaterThan(0);
    expect((await api(token("u2"), "/e2ee/backup/get")).data).toEqual({});
    expect((await api(desktop, "/e2ee/backup/delete")).errCode).toBe(0);
    expect((await api(desktop, "/e2ee/backup/get")).data).toEqual({});
  });

  it("lists the primary phone put in place through the control API", async () => {
    await control("e2ee/primary", { userID: "u1", deviceID: "phone-1", model: "Pixel" });
    const mine = (await api(token("u1"), "/e2ee/device/mine")).data!;
    const devices = mine.devices as Record<string, unknown>[];
    expect(devices.map((d) => [d.deviceID, d.platform, d.model, d.primary])).toEqual([
      ["phone-1", 1, "Pixel", true],
    ]);
    expect((await api(token("u2"), "/e2ee/device/mine")).data?.devices).toBeUndefined();
  });
});

describe("e2ee key groups", () => {
  const credential = (identity: string) =>
    Buffer.from([0, 1, identity.length, ...Buffer.from(identity)]).toString("base64");
  const register = (userID: string, deviceID: string) =>
    api(token(userID), "/e2ee/device/register", {
      deviceID,
      credential: credential(`${userID}:${deviceID}`),
      signatureKey: "AQ==",
    });
  const ref = (userID: string, deviceID: string) => ({
    conversationID: "si_u1_u2",
    deviceID,
    peerUserID: userID === "u1" ? "u2" : "u1",
  });
  const change = (userID: string, deviceID: string, fields: Record<string, unknown>) =>
    api(token(userID), "/e2ee/group/change", {
      ...ref(userID, deviceID),
      commit: "Y29tbWl0",
      groupInfo: "aW5mbw==",
      added: [],
      removed: [],
      ...fields,
    });
  const head = async (userID = "u1", deviceID = "d1") =>
    (await api(token(userID), "/e2ee/group/head", ref(userID, deviceID))).data as Record<string, unknown>;

  it("accepts one change per step, founds only at head + 1 over a missing or dead head, and keeps Welcomes per device", async () => {
    for (const [userID, deviceID] of [
      ["u1", "d1"],
      ["u2", "e1"],
      ["u2", "e2"],
    ])
      await register(userID!, deviceID!);
    const watcher = await device("u2");
    await control("e2ee/primary", { userID: "u2", deviceID: "phone" });
    expect(await head()).toEqual({
      add: [
        { userID: "u1", deviceID: "d1" },
        { userID: "u2", deviceID: "e1" },
        { userID: "u2", deviceID: "e2" },
      ],
    });
    const e1 = { userID: "u2", deviceID: "e1" };
    const table: Array<[string, Record<string, unknown>, boolean]> = [
      ["found past 1 with no head", { kind: "found", generation: 2 }, false],
      ["found at 1", { kind: "found", generation: 1, welcome: "d2VsY29tZQ==", added: [e1] }, true],
      ["found again", { kind: "found", generation: 1 }, false],
      ["change from a step passed", { kind: "change", generation: 1, fromStep: 0 }, false],
      ["change at the head", { kind: "change", generation: 1, fromStep: 1, commit: "c2Vjb25k" }, true],
      ["a rival change at the same step", { kind: "change", generation: 1, fromStep: 1 }, false],
    ];
    for (const [name, fields, accepted] of table)
      expect([name, (await change("u1", "d1", fields)).data?.accepted ?? false]).toEqual([name, accepted]);
    expect(await head()).toMatchObject({
      exists: true,
      generation: 1,
      step: 2,
      members: [{ userID: "u1", deviceID: "d1" }, e1],
      add: [{ userID: "u2", deviceID: "e2" }],
    });
    const log = (await api(token("u2"), "/e2ee/group/changes", { ...ref("u2", "e1"), generation: 1 })).data!;
    expect(
      (log.changes as Array<Record<string, unknown>>).map((record) => [
        record.fromStep ?? 0,
        record.commitHash,
      ]),
    ).toEqual([
      [0, createHash("sha256").update("commit").digest("hex")],
      [1, createHash("sha256").update("second").digest("hex")],
    ]);
    const welcomes = async (deviceID: string, conversationIDs?: string[]) =>
      (await api(token("u2"), "/e2ee/group/welcomes", { deviceID, conversationIDs })).data?.welcomes;
    expect(await welcomes("e1")).toEqual([
      { conversationID: "si_u1_u2", generation: 1, step: 1, welcome: "d2VsY29tZQ==" },
    ]);
    expect(await welcomes("e1", ["si_x_y"])).toBeUndefined();
    expect(await welcomes("e2")).toBeUndefined();
    expect((await api(token("u2"), "/e2ee/group/info", ref("u2", "e1"))).data).toEqual({
      exists: true,
      generation: 1,
      step: 2,
      groupInfo: "aW5mbw==",
    });

    await control("e2ee/group/trim", { conversationID: "si_u1_u2", generation: 1, below: 1 });
    expect(
      (await api(token("u1"), "/e2ee/group/changes", { ...ref("u1", "d1"), generation: 1 })).data,
    ).toEqual({
      tooOld: true,
    });
    // A revoked device is to be removed; a dead head is founded again for every registered device.
    await control("e2ee/revoked", { userID: "u2", deviceIDs: ["e1"] });
    expect((await head()).remove).toEqual([e1]);
    await control("e2ee/group/kill", { conversationID: "si_u1_u2" });
    expect(await head()).toMatchObject({
      dead: true,
      add: [
        { userID: "u1", deviceID: "d1" },
        { userID: "u2", deviceID: "e2" },
      ],
    });
    expect((await change("u2", "e2", { kind: "found", generation: 3 })).data?.accepted).toBeUndefined();
    expect((await change("u2", "e2", { kind: "found", generation: 2 })).data?.accepted).toBe(true);
    // Every change of the head reaches the participants as an "e2ee.group" notice: a change, the
    // revocation (the head then lists the device to remove), the kill and the founding.
    const heads = () =>
      watcher
        .notifications()
        .filter((notice) => notice.contentType === 2001 && notice.tips.key === "e2ee.group")
        .map((notice) => JSON.parse(notice.tips.data as string));
    await until(() =>
      expect(heads()).toEqual([
        { conversationID: "si_u1_u2", generation: 1, step: 1 },
        { conversationID: "si_u1_u2", generation: 1, step: 2 },
        { conversationID: "si_u1_u2", generation: 1, step: 2 },
        { conversationID: "si_u1_u2", generation: 1, step: 2 },
        { conversationID: "si_u1_u2", generation: 2, step: 1 },
      ]),
    );
  });

  it("a lagging replica answers one user's head reads with the head from before the last change, for the reads given or until told; changes and the other user read the directory's", async () => {
    await register("u1", "d1");
    await register("u2", "e1");
    const e1 = { userID: "u2", deviceID: "e1" };
    await change("u1", "d1", { kind: "found", generation: 1 });
    const conversationID = "si_u1_u2";
    const step = async (userID = "u1", deviceID = "d1") => (await head(userID, deviceID)).step;
    await control("e2ee/group/lag", { conversationID, userID: "u1", reads: 2 });
    // Before any change but the founding, the head before it did not exist.
    expect(await head()).toEqual({ add: [{ userID: "u1", deviceID: "d1" }, e1] });
    await control("e2ee/group/lag", { conversationID, userID: "u1" });
    expect(
      (await change("u1", "d1", { kind: "change", generation: 1, fromStep: 1, added: [e1] })).data,
    ).toMatchObject({ accepted: true, step: 2, head: { step: 2 } });
    expect([await step(), await step(), await step("u2", "e1")]).toEqual([1, 1, 2]);
    await control("e2ee/group/lag", { conversationID, userID: "u1", reads: 2 });
    expect([await step(), await step(), await step()]).toEqual([1, 1, 2]);
    await control("e2ee/group/lag", { conversationID, userID: "u1" });
    await control("e2ee/group/lag", { conversationID, userID: "u1", lag: false });
    expect(await step()).toBe(2);
  });

  it.each([
    [
      "a user outside the conversation",
      "u3",
      "f1",
      { conversationID: "si_u1_u2", deviceID: "f1", peerUserID: "u1" },
      1001,
    ],
    [
      "a device not registered",
      "u1",
      "zz",
      { conversationID: "si_u1_u2", deviceID: "zz", peerUserID: "u2" },
      1004,
    ],
    [
      "a group the caller is not in",
      "u1",
      "d1",
      { conversationID: "sg_nope", deviceID: "d1", groupID: "nope" },
      1205,
    ],
  ])("refuses %s", async (_name, userID, deviceID, body, errCode) => {
    await register(userID, deviceID === "zz" ? "d1" : deviceID);
    expect((await api(token(userID), "/e2ee/group/head", body)).errCode).toBe(errCode);
  });

  it("files resend requests from participants' devices for authors in the conversation, and serves them only to the author's devices", async () => {
    for (const [userID, deviceID] of [
      ["u1", "d1"],
      ["u2", "e1"],
      ["u3", "f1"],
    ])
      await register(userID!, deviceID!);
    const author = await device("u1");
    for (const [clientMsgID, recvID] of [
      ["m1", "u2"],
      ["m2", "u2"],
      ["elsewhere", "u3"],
    ])
      await send(author.conn, { sendID: "u1", recvID, sessionType: 1, clientMsgID });
    const ask = (userID: string, body: Record<string, unknown>) =>
      api(token(userID), "/e2ee/resend/request", body);
    const item = (clientMsgID: string, authorUserID = "u1") => ({ clientMsgID, authorUserID });
    const table: Array<[string, string, Record<string, unknown>, number]> = [
      ["a participant's device", "u2", { ...ref("u2", "e1"), items: [item("m1"), item("m2")] }, 0],
      ["a user outside the conversation", "u3", { ...ref("u1", "f1"), items: [item("m3")] }, 1001],
      ["an unregistered device", "u2", { ...ref("u2", "zz"), items: [item("m4")] }, 1004],
      ["an author outside the conversation", "u2", { ...ref("u2", "e1"), items: [item("m5", "u3")] }, 1001],
      // The author's message to someone else, named under the conversation the requester is in.
      ["a message of another conversation", "u2", { ...ref("u2", "e1"), items: [item("elsewhere")] }, 1001],
      ["another author's message", "u2", { ...ref("u2", "e1"), items: [item("m6"), item("m1", "u2")] }, 1001],
    ];
    for (const [name, userID, body, errCode] of table)
      expect([name, (await ask(userID, body)).errCode]).toEqual([name, errCode]);
    const pending = async (userID: string, deviceID: string) =>
      (await api(token(userID), "/e2ee/resend/pending", { deviceID, limit: 200 })).data?.requests;
    const view = (clientMsgID: string) => ({
      conversationID: "si_u1_u2",
      clientMsgID,
      requesterUserID: "u2",
      requesterDeviceID: "e1",
    });
    expect(await pending("u1", "d1")).toEqual([view("m1"), view("m2")]);
    expect(await pending("u2", "e1")).toBeUndefined();
    // Another user's device id is refused; done for someone else's requests removes nothing.
    expect((await api(token("u3"), "/e2ee/resend/pending", { deviceID: "d1" })).errCode).toBe(1004);
    const done = (userID: string, deviceID: string) =>
      api(token(userID), "/e2ee/resend/done", {
        deviceID,
        items: [{ conversationID: "si_u1_u2", clientMsgID: "m1", requesterDeviceID: "e1" }],
      });
    expect((await done("u2", "e1")).errCode).toBe(0);
    expect(await pending("u1", "d1")).toHaveLength(2);
    expect((await done("u1", "d1")).errCode).toBe(0);
    expect(await pending("u1", "d1")).toEqual([view("m2")]);
    await until(() =>
      expect(
        author
          .notifications()
          .filter((notice) => notice.contentType === 2001 && notice.tips.key === "e2ee.resend"),
      ).toHaveLength(1),
    );
  });
});

describe("a message id sent again", () => {
  const conversationID = "si_1001_1002";
  // The server's messages of the chat as a device pulls them: sender, id, seq, server id and time.
  async function held(conn: LongConnection) {
    const answer = await conn.SendReqWaitResp(
      Context.background("pull"),
      PullMessageBySeqsReq,
      { userID: "1001", seqRanges: [{ conversationID, begin: 1, end: 10, num: 10 }] },
      WsPullMsgBySeqList,
      PullMessageBySeqsResp,
    );
    if (!answer.ok) throw new Error(answer.error.text);
    return (answer.value.msgs[conversationID]?.Msgs ?? []).map((msg) => ({
      sendID: msg.sendID,
      clientMsgID: msg.clientMsgID,
      seq: msg.seq,
      serverMsgID: msg.serverMsgID,
      sendTime: msg.sendTime,
    }));
  }

  it.each([
    ["by its sender is answered with the stored message and stored once", "1001", true, ["1001"]],
    ["by the other party is a message of its own", "1002", true, ["1001", "1002"]],
    ["by its sender to a server told to keep no ids unique is stored again", "1001", false, ["1001", "1001"]],
  ])("%s", async (_name, second, unique, senders) => {
    await control("unique_ids", { unique });
    const devices = { "1001": await device("1001"), "1002": await device("1002") };
    const sendAs = (sendID: "1001" | "1002") =>
      send(devices[sendID].conn, {
        sendID,
        recvID: sendID === "1001" ? "1002" : "1001",
        sessionType: 1,
        clientMsgID: "same-id",
      });
    const answers = [await sendAs("1001"), await sendAs(second as "1001" | "1002")];
    const stored = await held(devices["1001"].conn);
    expect(stored.map((msg) => [msg.sendID, msg.clientMsgID, msg.seq])).toEqual(
      senders.map((sendID, index) => [sendID, "same-id", index + 1]),
    );
    // Each answer is the message the server holds for that send: the repeat's is the first one's.
    const answered = answers.map((answer) => {
      if (!answer.ok) throw new Error(answer.error.text);
      const { serverMsgID, clientMsgID, sendTime } = answer.value;
      return { serverMsgID, clientMsgID, sendTime };
    });
    const heldFor = stored.map(({ serverMsgID, clientMsgID, sendTime }) => ({
      serverMsgID,
      clientMsgID,
      sendTime,
    }));
    expect(answered).toEqual([heldFor[0], heldFor.at(-1)]);
  });
});

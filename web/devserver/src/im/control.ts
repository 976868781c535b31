// A small control API for tests, on loopback like the rest of the devserver: tokens, held or late
// answers, refused connects, abrupt closes, kick-offs and pushes on demand. It can act as anyone, so
// every call must carry the server's control secret (header `x-devserver-secret`).
import { timingSafeEqual } from "node:crypto";
import type { IncomingMessage } from "node:http";
import type { MsgData } from "../../../core/src/connection/messages.ts";
import { jsonBody } from "../router.ts";
import type { DevContext } from "../server.ts";
import { encodeFrame, type Gateway } from "./gateway.ts";
import { emptyMsg, single, type Messaging } from "./messaging.ts";
import type { ObjectStore } from "./objects.ts";
import type { AnswerRules } from "./rules.ts";
import { num, obj, str } from "./rest.ts";
import type { ImState, Json } from "./state.ts";

export const controlPrefix = "/devserver/im";
export const controlSecretHeader = "x-devserver-secret";

const refused = { status: 403, body: { error: "control secret required" } };

function authorised(request: IncomingMessage, secret: string): boolean {
  const given = Buffer.from(String(request.headers[controlSecretHeader] ?? ""));
  const expected = Buffer.from(secret);
  return given.length === expected.length && timingSafeEqual(given, expected);
}

/** Installs control routes: POST with a JSON body, answered with the handler's JSON or a 400. */
export function controlRoutes(context: DevContext) {
  return (path: string, handler: (body: Json) => unknown) =>
    context.router.on("POST", `${controlPrefix}/${path}`, async (request) => {
      if (!authorised(request.raw, context.controlSecret)) return refused;
      try {
        return { body: (await handler(jsonBody<Json>(request))) ?? {} };
      } catch (error) {
        return { status: 400, body: { error: String(error) } };
      }
    });
}

export function installControl(
  context: DevContext,
  parts: { gateway: Gateway; rules: AnswerRules; messaging: Messaging; objects: ObjectStore; state: ImState },
): void {
  const on = controlRoutes(context);
  const { gateway, rules, messaging, objects, state } = parts;

  on("token", (body) => ({
    token: context.imTokens.issue(
      str(body, "userID"),
      num(body, "platformID") || 5,
      num(body, "lifetimeMs") || undefined,
    ),
  }));
  on("token/expire", (body) => context.imTokens.expire(str(body, "token")));
  // {target: identifier or REST path, action: "drop" | "delay" | "trickle" | "forge", delayMs, count,
  // data (base64, for "forge")}
  on("answer", (body) => {
    const target = typeof body.target === "number" ? body.target : str(body, "target");
    const actions = ["delay", "trickle", "forge", "stall", "cut", "refuse"] as const;
    rules.add({
      target,
      action: actions.find((action) => action === body.action) ?? "drop",
      data: str(body, "data"),
      delayMs: num(body, "delayMs"),
      count: num(body, "count") || 1,
    });
  });
  on("answer/clear", () => rules.clear());
  on("refuse", (body) => gateway.refuse(num(body, "errCode"), str(body, "errMsg"), num(body, "count") || 1));
  on("close", (body) => ({
    closed: gateway.terminate(str(body, "userID") || undefined, body.clean === true),
  }));
  // A dead network: the user's sockets stay open but carry nothing either way from now on.
  on("silence", (body) => ({ silenced: gateway.silence(str(body, "userID")) }));
  // A link down until told otherwise: {userID, down: true} silences the user's sockets, fails every
  // connect of theirs and cuts their REST calls unanswered; {userID, down: false} brings all back.
  on("link", (body) => ({ silenced: gateway.link(str(body, "userID"), body.down === true) }));
  // The next `count` connections open but never get their opening answer.
  on("mute", (body) => gateway.mute(num(body, "count") || 1));
  // {unique: false}: a message sent again under its id is stored again, as a server that keeps no
  // sender's message ids unique would.
  on("unique_ids", (body) => {
    messaging.unique = body.unique !== false;
  });
  on("kick", (body) => ({ kicked: gateway.kick(str(body, "userID")) }));
  // A message as if its sender had sent it: {msg: MsgData JSON with `content` as text}; {lost: true}
  // stores it without pushing it to anyone, as a push lost on the way.
  on("push", (body) => {
    const fields = obj(body, "msg");
    const msg: MsgData = {
      ...emptyMsg(),
      ...(fields as Partial<MsgData>),
      content: new TextEncoder().encode(str(fields, "content")),
    };
    const stored = messaging.send(
      { ...msg, sessionType: msg.sessionType || 1, msgFrom: msg.msgFrom || 100 },
      undefined,
      body.lost !== true,
    );
    return { seq: stored.seq, serverMsgID: stored.serverMsgID };
  });
  // Any frame, or raw bytes or text, onto the user's sockets: {userID, reqIdentifier, data (base64)}
  // or {userID, raw (base64)} or {userID, text}.
  on("frame", async (body) => {
    const userID = str(body, "userID");
    if (typeof body.text === "string") return { sent: gateway.sendRaw(userID, body.text) };
    if (typeof body.raw === "string")
      return { sent: gateway.sendRaw(userID, new Uint8Array(Buffer.from(body.raw, "base64"))) };
    const frame = encodeFrame({
      ReqIdentifier: num(body, "reqIdentifier"),
      ErrCode: num(body, "errCode"),
      ErrMsg: str(body, "errMsg"),
      MsgIncr: str(body, "msgIncr"),
      OperationID: "",
      Data: new Uint8Array(Buffer.from(str(body, "data"), "base64")),
    });
    return { sent: gateway.sendRaw(userID, frame) };
  });
  // What the server stores for a conversation: {conversationID} → {messages: [{clientMsgID, sendID,
  // contentType, seq, content (text)}]}.
  on("stored", (body) => ({
    messages: state.stored(str(body, "conversationID")).map((msg) => ({
      clientMsgID: msg.clientMsgID,
      sendID: msg.sendID,
      contentType: msg.contentType,
      seq: msg.seq,
      content: new TextDecoder().decode(msg.content),
    })),
  }));
  // A stored message pushed to one user's devices, reader or not (what a device that left would get
  // if the server still delivered to it): {userID, conversationID, clientMsgID}.
  on("hand", (body) => {
    const conversationID = str(body, "conversationID");
    const msg = state
      .stored(conversationID)
      .find((stored) => stored.clientMsgID === str(body, "clientMsgID"));
    if (!msg) throw new Error("no such message");
    gateway.push([str(body, "userID")], { [conversationID]: single(msg) });
  });
  on("part_limit", (body) => {
    objects.limits = {
      minPartSize: num(body, "minPartSize") || objects.limits.minPartSize,
      maxPartSize: num(body, "maxPartSize") || objects.limits.maxPartSize,
      maxNumSize: num(body, "maxNumSize") || objects.limits.maxNumSize,
    };
  });
  on("object", (body) => ({
    url: objects.put(str(body, "name"), Buffer.from(str(body, "data"), "base64"), str(body, "contentType")),
  }));
  context.router.on("GET", `${controlPrefix}/stats`, (request) => {
    if (!authorised(request.raw, context.controlSecret)) return refused;
    return {
      body: {
        attempts: gateway.attempts,
        unheard: gateway.unheard,
        connections: [...gateway.clients].map((client) => ({
          userID: client.userID,
          platformID: client.platformID,
        })),
      },
    };
  });
}

// A second real IM core for the end-to-end test, in Node as the core's own tests run it: it signs in to
// the devserver as one user and does what the test script asks, one JSON request per line on standard
// input ({"cmd": …, …}), answering one JSON line each ({"ok": true, "value": …} or {"ok": false, "error": …}).
// Run from web/: npx tsx ../tests/e2e/peer/peer.ts --user 1001 --api http://127.0.0.1:10002 --ws ws://127.0.0.1:10001
// With --e2ee it is a device with encryption on: a real MLS engine (a command host with its own profile).
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { systemClock } from "../../../web/core/src/connection/clock.ts";
import type { WebSocketLike } from "../../../web/core/src/connection/socket.ts";
import type { MediaEnc } from "../../../web/core/src/media/format.ts";
import { startCore } from "../../../web/core/src/sdk/core.ts";
import { DatabaseClient } from "../../../web/worker/src/client.ts";
import { spawnInProcess } from "../../../web/worker/tests/harness.ts";
import {
  startCommandHost,
  type CommandHost,
} from "../../../web/core/tests/helpers/commandHost.ts";
import { memoryFiles } from "../../../web/core/tests/helpers/files.ts";
import { option } from "./options.ts";

const webRequire = createRequire(
  new URL("../../../web/package.json", import.meta.url),
);
const WebSocket = webRequire("ws") as new (url: string) => WebSocketLike;

const EDIT_CUSTOM_TYPE = 934;

const userID = option("user");
const api = option("api");
const ws = option("ws");
const e2ee = process.argv.includes("--e2ee");

const database = new DatabaseClient({ spawn: () => spawnInProcess() });
const global: Record<string, unknown> = { zqLog: () => undefined };
let host: CommandHost | undefined;
startCore({
  global,
  // The core's lines go to standard error, which the test keeps beside its screenshots.
  logSink: (_level, line) =>
    process.stderr.write(`${new Date().toISOString()} ${line}\n`),
  clock: systemClock,
  openSocket: (url) => new WebSocket(url),
  databaseCall: (name, ...params) => database.call(name, ...params),
});
(global.commonEventFunc as (callback: (text: string) => void) => void)(
  () => undefined,
);

let operation = 0;
const call = <T>(name: string, ...args: unknown[]) =>
  (global[name] as (...all: unknown[]) => Promise<T>)(
    `peer-${name}-${++operation}`,
    ...args,
  );

const conversationWith = (other: string) =>
  `si_${[userID, other].sort().join("_")}`;

async function storedMessage(
  conversationID: string,
  clientMsgID: string,
): Promise<Record<string, unknown>> {
  const found = JSON.parse(
    await call<string>(
      "findMessageList",
      JSON.stringify([{ conversationID, clientMsgIDList: [clientMsgID] }]),
    ),
  );
  const message = found.findResultItems?.[0]?.messageList?.[0];
  if (!message)
    throw new Error(`no message ${clientMsgID} in ${conversationID}`);
  return message;
}

const fetched = async (url: string) =>
  new Uint8Array(await (await fetch(url)).arrayBuffer());

const digest = (body: Uint8Array) => ({
  length: body.length,
  sha256: createHash("sha256").update(body).digest("hex"),
});

async function send(created: string, to: string): Promise<string> {
  const sent = JSON.parse(
    await call<string>("sendMessage", created, to, "", "", false),
  );
  return String(sent.clientMsgID);
}

const commands: Record<
  string,
  (request: Record<string, string>) => Promise<unknown>
> = {
  async text({ to, text }) {
    const [created] = await call<string[]>("createTextMessage", text);
    return send(created!, to!);
  },
  async quote({ to, text, clientMsgID }) {
    const quoted = await storedMessage(conversationWith(to!), clientMsgID!);
    const [created] = await call<string[]>(
      "createQuoteMessage",
      text,
      JSON.stringify(quoted),
    );
    return send(created!, to!);
  },
  async edit({ to, text, clientMsgID }) {
    const data = {
      customType: EDIT_CUSTOM_TYPE,
      data: { clientMsgId: clientMsgID, text, ex: "", at: Date.now() },
    };
    const [created] = await call<string[]>(
      "createCustomMessage",
      JSON.stringify(data),
      "",
      "",
    );
    return send(created!, to!);
  },
  revoke: ({ to, clientMsgID }) =>
    call("revokeMessage", conversationWith(to!), clientMsgID),
  typing: ({ to }) => call("changeInputStates", conversationWith(to!), true),
  read: ({ to }) =>
    call("markConversationMessageAsRead", conversationWith(to!)),
  async groupText({ groupID, text }) {
    const [created] = await call<string[]>("createTextMessage", text);
    const sent = JSON.parse(
      await call<string>("sendMessage", created, "", groupID, "", false),
    );
    return String(sent.clientMsgID);
  },
  // Any export of the core: {name, args}; records travel as JSON text, the answer is parsed.
  async core(request) {
    const { name, args } = request as unknown as {
      name: string;
      args?: unknown[];
    };
    const answer = await call<unknown>(
      name,
      ...(args ?? []).map((arg) =>
        typeof arg === "object" && arg !== null ? JSON.stringify(arg) : arg,
      ),
    );
    if (typeof answer !== "string") return answer;
    try {
      return JSON.parse(answer);
    } catch {
      return answer;
    }
  },
  // The newest messages of the conversation with `to` (or of `conversationID`), oldest first.
  async newest({ to, count, conversationID }) {
    const page = JSON.parse(
      await call<string>(
        "getAdvancedHistoryMessageList",
        JSON.stringify({
          conversationID: conversationID ?? conversationWith(to!),
          count: Number(count ?? 5),
          startClientMsgID: "",
        }),
      ),
    );
    return page.messageList ?? [];
  },
  // The length and SHA-256 of what an address serves (what a receiving peer would download).
  download: async ({ url }) => digest(await fetched(url!)),
  // The same of what it serves opened with the page's media opener and the message's media key.
  async openMedia(request) {
    const { url, enc } = request as unknown as { url: string; enc: MediaEnc };
    const { openMedia } =
      (await import("../../../web/page/src/media/sealedMedia.ts")) as {
        openMedia(sealed: Uint8Array, enc: MediaEnc): Promise<Uint8Array>;
      };
    return digest(await openMedia(await fetched(url), enc));
  },
};

async function main(): Promise<void> {
  if (e2ee) {
    // The engine bridge and the files are looked up on the global at each call.
    host = await startCommandHost();
    await host.install(global);
    global.fs = memoryFiles();
  }
  await call(
    "initSDK",
    JSON.stringify({
      platformID: 5,
      apiAddr: api,
      wsAddr: ws,
      dataDir: "./",
      logLevel: 4,
      isLogStandardOutput: true,
      e2eeEnabled: e2ee,
    }),
  );
  // A token from the devserver's control API, which answers only callers that show its secret.
  const answer = await fetch(`${api}/devserver/im/token`, {
    method: "POST",
    headers: {
      "x-devserver-secret": process.env.ZELQUIN_DEVSERVER_SECRET ?? "",
    },
    body: JSON.stringify({ userID, platformID: 5 }),
  });
  const { token } = (await answer.json()) as { token: string };
  await call("login", userID, token);
  process.stdout.write(`${JSON.stringify({ ready: true })}\n`);
  for await (const line of createInterface({ input: process.stdin })) {
    if (line.trim() === "") continue;
    let reply: unknown;
    try {
      const request = JSON.parse(line) as Record<string, string>;
      const command = commands[request.cmd ?? ""];
      if (!command) throw new Error(`unknown command ${request.cmd}`);
      reply = { ok: true, value: (await command(request)) ?? null };
    } catch (failure) {
      reply = {
        ok: false,
        error:
          failure instanceof Error ? failure.message : JSON.stringify(failure),
      };
    }
    process.stdout.write(`${JSON.stringify(reply)}\n`);
  }
  await call("logout").catch(() => undefined);
  database.terminate();
  await host?.close();
  process.exit(0);
}

main().catch((failure) => {
  process.stderr.write(
    `peer: ${failure instanceof Error ? failure.stack : String(failure)}\n`,
  );
  process.exit(1);
});

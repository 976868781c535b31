// Runs the devserver (IM side) in this process for tests of the connection over real sockets. The
// devserver is another package that builds on this one, so it is loaded at run time, not imported.
import { request } from "node:http";
import { afterEach, beforeEach } from "vitest";
import WebSocket from "ws";
import type { WebSocketFactory, WebSocketLike } from "../../src/connection/socket.ts";

export interface ImDevServer {
  url: string;
  wsAddr: string;
  token(userID: string, platformID?: number): Promise<string>;
  control(path: string, body?: unknown): Promise<Record<string, unknown>>;
  stats(): Promise<{
    attempts: number;
    unheard: number;
    connections: Array<{ userID: string; platformID: number }>;
  }>;
  close(): Promise<void>;
}

interface DevServerModules {
  server: {
    startDevServer(options: {
      modules: unknown[];
    }): Promise<{ url: string; context: { controlSecret: string }; close(): Promise<void> }>;
  };
  im: { im: unknown; imWsPath: string; controlPrefix: string; controlSecretHeader: string };
}

async function load(): Promise<DevServerModules> {
  const at = (path: string) => new URL(`../../../devserver/src/${path}`, import.meta.url).pathname;
  const [server, im] = await Promise.all([
    import(/* @vite-ignore */ at("server.ts")),
    import(/* @vite-ignore */ at("im/index.ts")),
  ]);
  return { server, im } as DevServerModules;
}

export async function startImDevServer(): Promise<ImDevServer> {
  const { server, im } = await load();
  const running = await server.startDevServer({ modules: [im.im] });
  const headers = { [im.controlSecretHeader]: running.context.controlSecret };
  const control = async (path: string, body: unknown = {}) => {
    const response = await post(`${running.url}${im.controlPrefix}/${path}`, headers, JSON.stringify(body));
    const json = JSON.parse(response.text) as Record<string, unknown>;
    if (response.status !== 200) throw new Error(`control ${path}: ${JSON.stringify(json)}`);
    return json;
  };
  return {
    url: running.url,
    wsAddr: `${running.url.replace("http", "ws")}${im.imWsPath}`,
    token: async (userID, platformID = 7) => (await control("token", { userID, platformID })).token as string,
    control,
    stats: async () =>
      (await (await fetch(`${running.url}${im.controlPrefix}/stats`, { headers })).json()) as Awaited<
        ReturnType<ImDevServer["stats"]>
      >,
    close: () => running.close(),
  };
}

/**
 * A devserver for each test: `started` gets it before the test; after it, the cores the test put in
 * `open` are closed, then the server.
 */
export function serverForEachTest(
  open: Array<{ close(): Promise<void> }>,
  started: (server: ImDevServer) => void,
): void {
  let running: ImDevServer | undefined;
  beforeEach(async () => started((running = await startImDevServer())));
  afterEach(async () => {
    for (const core of open.splice(0)) await core.close();
    await running?.close();
  });
}

/**
 * A one-to-one message stored on the server as if its sender had sent it and pushed to the receiver's
 * devices online: a text holding its client id unless a content type and content are given.
 */
export function pushMessage(
  server: ImDevServer,
  msg: {
    sendID: string;
    recvID: string;
    clientMsgID: string;
    sendTime?: number;
    contentType?: number;
    content?: string;
  },
) {
  return server.control("push", {
    msg: {
      sessionType: 1,
      msgFrom: 100,
      contentType: 101,
      content: JSON.stringify({ content: msg.clientMsgID }),
      ...msg,
    },
  });
}

/** A REST call of the IM server from a user's device on a platform (a phone: 2); fails unless it succeeds. */
export async function restAs(
  server: ImDevServer,
  userID: string,
  platformID: number,
  path: string,
  body: Record<string, unknown>,
): Promise<void> {
  const token = await server.token(userID, platformID);
  const answer = await fetch(`${server.url}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", token, operationID: `as-${userID}-${platformID}` },
    body: JSON.stringify({ userID, ...body }),
  });
  const { errCode, errMsg } = (await answer.json()) as { errCode: number; errMsg: string };
  if (errCode !== 0) throw new Error(`${path}: ${errCode} ${errMsg}`);
}

// A POST on a connection of its own: a kept-alive connection that the server closes as idle just when
// the next call reuses it fails with ECONNRESET, and tests that keep the event loop busy (megabytes
// decoded at once) make that likely.
function post(url: string, headers: Record<string, string>, body: string) {
  return new Promise<{ status: number; text: string }>((resolve, reject) => {
    const sent = request(url, { method: "POST", headers, agent: false }, (response) => {
      const chunks: Buffer[] = [];
      response.on("data", (chunk: Buffer) => chunks.push(chunk));
      response.on("end", () =>
        resolve({ status: response.statusCode ?? 0, text: Buffer.concat(chunks).toString("utf8") }),
      );
      response.on("error", reject);
    });
    sent.on("error", reject);
    sent.end(body);
  });
}

// Node 20 has no stable WebSocket global: the `ws` package stands in for the page's.
export const nodeWebSocket: WebSocketFactory = (url) => new WebSocket(url) as unknown as WebSocketLike;

// The devserver: a stand-in of the platform API and the IM server on one loopback port.
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { Server as NetServer } from "node:net";
import type { Duplex } from "node:stream";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import type { MsgData } from "../../core/src/connection/messages.ts";
import { ImTokenRegistry } from "./imTokens.ts";
import type { PlatformSession } from "./platform/state.ts";
import { Router } from "./router.ts";

export interface DevUser {
  userID: string;
  nickname: string;
  faceURL: string;
  account?: string;
  password?: string;
}

// Shared state every part of the devserver reads and changes.
export interface DevContext {
  router: Router;
  users: Map<string, DevUser>;
  baseUrl: () => string;
  // WebSocket upgrades by path; the IM side registers its long connection here.
  upgrades: Map<string, (request: IncomingMessage, socket: Duplex, head: Buffer) => void>;
  // IM tokens: issued by the platform side, checked by the IM side.
  imTokens: ImTokenRegistry;
  // What a caller of the control API must show (header `x-devserver-secret`).
  controlSecret: string;
  // Run when the server closes (upgraded sockets are no longer the HTTP server's to close).
  onClose: Array<() => void>;
  // The platform session a platform token names (set by the platform side).
  platformSessionOf?: (token: string | undefined) => PlatformSession | undefined;
  // Messages as the IM server stores and pushes them (set by the IM side).
  imMessages?: DevMessages;
  // The IM side's groups, lent to services that keep an IM group of their own (channels).
  imGroups?: ImGroupsSeam;
}

export interface DevMessages {
  addUser(userID: string, nickname: string, faceURL: string): void;
  /** Stores and pushes a message as its sender had sent it. */
  send(msg: MsgData): MsgData;
  /** Runs after every stored message a user sent (not notifications). */
  onSent(listener: (msg: MsgData) => void): void;
}

// What the IM side's groups do for another part of the devserver, acting as the given user.
export interface ImGroupsSeam {
  /** Creates a group owned by the user; `open` ones take members without approval. Answers its ID. */
  create(ownerUserID: string, groupName: string, ex: string, open: boolean): string;
  rename(userID: string, groupID: string, groupName: string): void;
  dismiss(userID: string, groupID: string): void;
  quit(userID: string, groupID: string): void;
  /** The user's role level in the group; 0 when not a member. */
  roleOf(groupID: string, userID: string): number;
  memberCount(groupID: string): number;
}

// Each part of the devserver installs its routes on the shared context.
export type DevModule = (context: DevContext) => void;

export interface DevServerOptions {
  host?: string;
  port?: number;
  usersFile?: string;
  modules?: DevModule[];
  // The control API's secret; a random one when none is given.
  controlSecret?: string;
}

export interface RunningDevServer {
  url: string;
  context: DevContext;
  close: () => Promise<void>;
}

export function loadUsers(file: string): Map<string, DevUser> {
  const list = JSON.parse(readFileSync(file, "utf8")) as DevUser[];
  return new Map(list.map((user) => [user.userID, user]));
}

// Resolves once listening; a port that is taken rejects with the error (code "EADDRINUSE") instead of
// ending the process from an unhandled error event.
export function listen(server: NetServer, port: number, host: string): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    const onError = (error: Error) => reject(error);
    server.once("error", onError);
    server.listen(port, host, () => {
      server.off("error", onError);
      resolve();
    });
  });
}

export async function startDevServer(options: DevServerOptions = {}): Promise<RunningDevServer> {
  const host = options.host ?? "127.0.0.1";
  const usersFile = options.usersFile ?? new URL("../fixtures/users.json", import.meta.url).pathname;
  let url = "";
  const context: DevContext = {
    router: new Router(),
    users: loadUsers(usersFile),
    baseUrl: () => url,
    upgrades: new Map(),
    imTokens: new ImTokenRegistry(),
    controlSecret: options.controlSecret || randomBytes(24).toString("base64url"),
    onClose: [],
  };
  for (const install of options.modules ?? []) install(context);

  const server: Server = createServer((request, response) => void context.router.handle(request, response));
  server.on("upgrade", (request, socket, head) => {
    const path = new URL(request.url ?? "/", "http://devserver.invalid").pathname;
    const accept = context.upgrades.get(path);
    if (accept) accept(request, socket, head);
    else socket.destroy();
  });
  await listen(server, options.port ?? 0, host);
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("devserver: no TCP address");
  url = `http://${host}:${address.port}`;
  return {
    url,
    context,
    close: () =>
      new Promise<void>((resolve) => {
        for (const close of context.onClose) close();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

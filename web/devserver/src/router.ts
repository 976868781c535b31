// A very small HTTP router for the devserver: exact paths, JSON in and out, raw access when needed.
import type { IncomingMessage, ServerResponse } from "node:http";

export interface DevRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: IncomingMessage["headers"];
  body: Buffer;
  raw: IncomingMessage;
}

export interface DevReply {
  status?: number;
  headers?: Record<string, string>;
  // A value is sent as JSON; a Buffer or string is sent as it is.
  body?: unknown;
  // Left open after the body: an answer that stops short, as on a dead link.
  open?: boolean;
  // No answer at all: the connection is cut, as a link that dies under a request.
  cut?: boolean;
}

export type Handler = (request: DevRequest) => DevReply | Promise<DevReply>;

export class Router {
  private readonly routes = new Map<string, Handler>();
  private readonly prefixes: Array<[string, string, Handler]> = [];

  on(method: string, path: string, handler: Handler): void {
    this.routes.set(`${method} ${path}`, handler);
  }

  // Routes every path that starts with the prefix (used for object-store keys and similar).
  onPrefix(method: string, prefix: string, handler: Handler): void {
    this.prefixes.push([method, prefix, handler]);
  }

  find(method: string, path: string): Handler | undefined {
    const exact = this.routes.get(`${method} ${path}`);
    if (exact) return exact;
    return this.prefixes.find(([m, prefix]) => m === method && path.startsWith(prefix))?.[2];
  }

  async handle(raw: IncomingMessage, response: ServerResponse): Promise<void> {
    const url = new URL(raw.url ?? "/", "http://devserver.invalid");
    // The IM core calls the REST routes from the app's page, another origin: like the servers it
    // stands in for, the devserver answers the browser's preflight and allows any origin.
    if (raw.method === "OPTIONS" && raw.headers["access-control-request-method"]) {
      send(response, {
        status: 204,
        headers: {
          "access-control-allow-methods": "GET, POST, PUT, DELETE, HEAD",
          "access-control-allow-headers": String(raw.headers["access-control-request-headers"] ?? "*"),
          "access-control-max-age": "600",
        },
      });
      return;
    }
    const handler = this.find(raw.method ?? "GET", url.pathname);
    if (!handler) {
      send(response, { status: 404, body: { error: `no route ${raw.method} ${url.pathname}` } });
      return;
    }
    const chunks: Buffer[] = [];
    for await (const chunk of raw) chunks.push(chunk as Buffer);
    try {
      const reply = await handler({
        method: raw.method ?? "GET",
        path: url.pathname,
        query: url.searchParams,
        headers: raw.headers,
        body: Buffer.concat(chunks),
        raw,
      });
      send(response, reply);
    } catch (error) {
      send(response, { status: 500, body: { error: String(error) } });
    }
  }
}

function send(response: ServerResponse, reply: DevReply): void {
  if (reply.cut) {
    response.socket?.destroy();
    return;
  }
  const headers: Record<string, string> = {
    "access-control-allow-origin": "*",
    "access-control-expose-headers": "*",
    ...reply.headers,
  };
  let payload: Buffer | string = "";
  if (Buffer.isBuffer(reply.body) || typeof reply.body === "string") {
    payload = reply.body;
  } else if (reply.body !== undefined) {
    payload = JSON.stringify(reply.body);
    headers["content-type"] ??= "application/json";
  }
  response.writeHead(reply.status ?? 200, headers);
  if (reply.open) response.write(payload);
  else response.end(payload);
}

// Parses a JSON request body; an empty body is an empty object.
export function jsonBody<T = Record<string, unknown>>(request: DevRequest): T {
  const text = request.body.toString("utf8");
  return (text.trim() === "" ? {} : JSON.parse(text)) as T;
}

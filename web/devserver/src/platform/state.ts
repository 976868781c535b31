// The platform's in-memory records: desktop login tickets, dapp QR sessions and issued tokens.
import { randomBytes, randomUUID } from "node:crypto";
import type { ImTokenRegistry } from "../imTokens.ts";
import type { DevUser } from "../server.ts";

export type TicketStatus = "waiting" | "confirmed" | "consumed" | "expired";

// The IM platform of a desktop client when a login names none.
const DESKTOP_PLATFORM = 3;

// Wire codes of the poll reply.
const TICKET_CODES: Record<TicketStatus, number> = { waiting: 0, confirmed: 1, consumed: 2, expired: 3 };

interface Ticket {
  uuid: string;
  pollSecret: string;
  expireAt: number;
  status: TicketStatus;
  userID?: string;
  device: { deviceID: string; deviceModel: string; appVersion: string; platform: number };
}

export interface DappSession {
  sessionToken: string;
  dappId: string;
  expireAt: number;
  userID?: string;
}

export interface PlatformSession {
  userID: string;
  deviceID: string;
}

export class PlatformState {
  readonly tickets = new Map<string, Ticket>();
  readonly dappSessions = new Map<string, DappSession>();
  // Platform session tokens, each to its user.
  readonly sessions = new Map<string, PlatformSession>();

  constructor(
    readonly users: Map<string, DevUser>,
    // IM tokens live in the registry the IM side checks, so a signed-in user can reach the IM server.
    private readonly imTokens: ImTokenRegistry,
    private readonly nowSeconds: () => number,
    readonly ticketSeconds = 120,
  ) {}

  createTicket(device: Ticket["device"]): Ticket {
    const ticket: Ticket = {
      uuid: randomUUID(),
      pollSecret: randomBytes(16).toString("hex"),
      expireAt: this.nowSeconds() + this.ticketSeconds,
      status: "waiting",
      device,
    };
    this.tickets.set(ticket.uuid, ticket);
    return ticket;
  }

  private refresh(ticket: Ticket): Ticket {
    if (ticket.status === "waiting" && this.nowSeconds() >= ticket.expireAt) ticket.status = "expired";
    return ticket;
  }

  // What the phone confirms: a waiting ticket becomes confirmed for the chosen user.
  confirmTicket(uuid: string, userID: string): string | null {
    const ticket = this.tickets.get(uuid);
    if (!ticket) return "no such login";
    if (!this.users.has(userID)) return "no such user";
    if (this.refresh(ticket).status !== "waiting") return `login is ${ticket.status}`;
    ticket.status = "confirmed";
    ticket.userID = userID;
    return null;
  }

  // One poll: a confirmed ticket hands out credentials once and is consumed.
  pollTicket(
    uuid: string,
    pollSecret: string,
  ): { status: number; expireAt: number; login?: ReturnType<PlatformState["issue"]> } | string {
    const ticket = this.tickets.get(uuid);
    if (!ticket || ticket.pollSecret !== pollSecret) return "login not found";
    const status = this.refresh(ticket).status;
    if (status === "confirmed" && ticket.userID !== undefined) {
      ticket.status = "consumed";
      const login = this.issue(ticket.userID, ticket.device.deviceID, ticket.device.platform);
      return { status: TICKET_CODES.confirmed, expireAt: ticket.expireAt, login };
    }
    return { status: TICKET_CODES[status], expireAt: ticket.expireAt };
  }

  pendingTickets(): Ticket[] {
    return [...this.tickets.values()].filter((ticket) => this.refresh(ticket).status === "waiting");
  }

  // Fresh tokens for a user: a platform session and an IM token.
  // The login record the platform answers: userID, imToken, nickname, faceURL, zelquinToken.
  issue(userID: string, deviceID = "", platformID = DESKTOP_PLATFORM) {
    const user = this.users.get(userID);
    const zelquinToken = `zt-${randomBytes(16).toString("hex")}`;
    const imToken = this.imTokens.issue(userID, platformID);
    this.sessions.set(zelquinToken, { userID, deviceID });
    return { userID, imToken, nickname: user?.nickname ?? "", faceURL: user?.faceURL ?? "", zelquinToken };
  }

  sessionOf(token: string | undefined): PlatformSession | undefined {
    return token === undefined ? undefined : this.sessions.get(token);
  }

  createDappSession(dappId: string, expireSeconds: number): DappSession {
    const session: DappSession = {
      sessionToken: randomBytes(18).toString("base64url"),
      dappId,
      expireAt: this.nowSeconds() + (expireSeconds > 0 ? expireSeconds : 300),
    };
    this.dappSessions.set(session.sessionToken, session);
    return session;
  }

  // 1 pending, 2 confirmed, 4 expired.
  dappStatus(session: DappSession): number {
    if (session.userID !== undefined) return 2;
    return this.nowSeconds() >= session.expireAt ? 4 : 1;
  }

  confirmDappSession(sessionToken: string, userID: string): string | null {
    const session = this.dappSessions.get(sessionToken);
    if (!session) return "no such session";
    if (!/^\d+$/.test(userID) || !this.users.has(userID))
      return "no such user (dapp logins need a numeric id)";
    if (this.dappStatus(session) !== 1) return "session is not pending";
    session.userID = userID;
    return null;
  }

  searchUsers(keyword: string): DevUser[] {
    const needle = keyword.trim().toLowerCase();
    return [...this.users.values()].filter(
      (user) =>
        needle !== "" &&
        (user.userID === keyword.trim() ||
          user.nickname.toLowerCase().includes(needle) ||
          (user.account ?? "").toLowerCase().includes(needle)),
    );
  }
}

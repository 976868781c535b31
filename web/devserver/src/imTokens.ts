// IM tokens shared by the two halves of the devserver: the platform side issues them at sign-in and
// the IM side checks them on every REST call and WebSocket connection.
import { randomBytes } from "node:crypto";

export interface ImTokenGrant {
  userID: string;
  platformID: number;
  expiresAt: number;
}

export type ImTokenCheck = { ok: true; grant: ImTokenGrant } | { ok: false; errCode: number; errMsg: string };

export class ImTokenRegistry {
  private readonly grants = new Map<string, ImTokenGrant & { kicked: boolean }>();

  constructor(private readonly now: () => number = Date.now) {}

  issue(userID: string, platformID: number, lifetimeMs = 7 * 24 * 3600 * 1000): string {
    const token = randomBytes(24).toString("base64url");
    this.grants.set(token, { userID, platformID, expiresAt: this.now() + lifetimeMs, kicked: false });
    return token;
  }

  check(token: string, userID?: string): ImTokenCheck {
    const grant = this.grants.get(token);
    if (!grant) return { ok: false, errCode: 1507, errMsg: "TokenNotExistError" };
    if (grant.kicked) return { ok: false, errCode: 1506, errMsg: "TokenKickedError" };
    if (grant.expiresAt <= this.now()) return { ok: false, errCode: 1501, errMsg: "TokenExpiredError" };
    if (userID !== undefined && grant.userID !== userID)
      return { ok: false, errCode: 1502, errMsg: "TokenInvalidError" };
    return { ok: true, grant };
  }

  // Ends a token early: expired (1501) or kicked off (1506).
  expire(token: string): void {
    const grant = this.grants.get(token);
    if (grant) grant.expiresAt = this.now();
  }

  kick(token: string): void {
    const grant = this.grants.get(token);
    if (grant) grant.kicked = true;
  }
}

// The devices each user registered with the directory, as far as key groups need them: a leaf may
// only stand for a (user, device) pair the directory lists, with the signature key it holds. Lists are
// kept in memory and read again when a leaf they do not hold shows up, or once they were dropped on a
// sign that a device may be gone (a revocation notice, a head or change removing a device), so a send
// costs no round trip; a leaf found missing after a fresh read is not asked about again for a minute.
import type { Clock } from "../../connection/clock.ts";
import type { Context } from "../../connection/context.ts";
import { bytesToHex } from "../../util/hex.ts";
import type { directory } from "../directory.ts";
import type { GroupMember } from "../engine.ts";

export const DENIED_FOR_MS = 60_000;

/** The leaves the directory does not list; `unknown` when some could not be looked up. */
export interface LeafVerdict {
  strangers: GroupMember[];
  unknown: boolean;
}

const leafKey = (leaf: GroupMember) =>
  `${leaf.UserID}\u0000${leaf.DeviceID}\u0000${bytesToHex(leaf.SignatureKey)}`;

export class DeviceLists {
  // user id → device id → signature key (hex).
  private readonly byUser = new Map<string, Map<string, string>>();
  private readonly reading = new Map<string, Promise<boolean>>();
  // Leaves a fresh read did not list → when.
  private readonly denied = new Map<string, number>();
  /** Moves on whenever lists are dropped: a verdict reached under an older version is stale. */
  version = 0;

  constructor(
    private readonly dir: Pick<directory, "listDevices">,
    private readonly clock: Clock,
  ) {}

  private listed(leaf: GroupMember): boolean {
    const key = this.byUser.get(leaf.UserID)?.get(leaf.DeviceID);
    return key !== undefined && key === bytesToHex(leaf.SignatureKey);
  }

  /**
   * Reads a user's list again (one read at a time per user); false when the directory failed. A read
   * under way when the user's list was dropped may bring the list from before the drop: it is not kept,
   * the list is read again.
   */
  private refresh(ctx: Context, userID: string): Promise<boolean> {
    const under = this.reading.get(userID);
    if (under) return under;
    const read: Promise<boolean> = this.dir.listDevices(ctx, { userID }).then((answer) => {
      if (this.reading.get(userID) !== read) return this.refresh(ctx, userID);
      this.reading.delete(userID);
      if (!answer.ok) return false;
      const devices = new Map<string, string>();
      for (const device of answer.value)
        if (device.signatureKey.length > 0) devices.set(device.deviceID, bytesToHex(device.signatureKey));
      this.byUser.set(userID, devices);
      return true;
    });
    this.reading.set(userID, read);
    return read;
  }

  /** Drops the lists of these users: their next leaf is looked up again. */
  forget(userIDs: Iterable<string>): void {
    for (const userID of userIDs) {
      this.byUser.delete(userID);
      this.reading.delete(userID);
    }
    this.version++;
  }

  /** Which of the leaves are not registered devices of their users with that key. */
  async verify(ctx: Context, leaves: GroupMember[]): Promise<LeafVerdict> {
    const now = this.clock.now();
    const recentlyDenied = (leaf: GroupMember) => {
      const at = this.denied.get(leafKey(leaf));
      return at !== undefined && now - at < DENIED_FOR_MS;
    };
    const misses = leaves.filter((leaf) => !this.listed(leaf));
    const users = new Set(misses.filter((leaf) => !recentlyDenied(leaf)).map((leaf) => leaf.UserID));
    const failed = new Set<string>();
    await Promise.all(
      [...users].map(async (userID) => {
        if (!(await this.refresh(ctx, userID))) failed.add(userID);
      }),
    );
    const strangers: GroupMember[] = [];
    let unknown = false;
    for (const leaf of misses) {
      if (this.listed(leaf)) continue;
      if (failed.has(leaf.UserID) && !recentlyDenied(leaf)) {
        unknown = true;
        continue;
      }
      if (!recentlyDenied(leaf)) this.denied.set(leafKey(leaf), now);
      strangers.push(leaf);
    }
    return { strangers, unknown };
  }
}

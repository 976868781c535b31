// The directory's key groups, as the IM server keeps them: per conversation a head (generation, step,
// member devices) and a change log per generation. Clients rely on these rules: one accepted change per
// (generation, fromStep); "found" only at head + 1 (1 when none) over a dead or missing head; "join"
// by a participant's device at the head step. `add` and `remove` compare the member devices with the
// registered devices of the conversation's participants.
import { createHash } from "node:crypto";
import { ImError } from "../messaging.ts";
import { num, requireArg, str, strs, type Caller, type Rest } from "../rest.ts";
import { groupConversationID, singleConversationID, type Json } from "../state.ts";
import type { E2eeDevices } from "./devices.ts";

export interface Member {
  userID: string;
  deviceID: string;
}

interface Change {
  generation: number;
  fromStep: number;
  kind: string;
  commit: string;
  commitHash: string;
  welcome: string;
  submitter: Member;
  added: Member[];
  removed: Member[];
}

interface Generation {
  log: Change[];
  // Records below this step were trimmed away.
  keptFrom: number;
  groupInfo: string;
}

interface KeyGroup {
  generation: number;
  step: number;
  members: Member[];
  dead: boolean;
  // The participants at the last change, who hear of the head's changes.
  users: string[];
  generations: Map<number, Generation>;
}

/** What a head read shows of a key group. */
type Head = Pick<KeyGroup, "generation" | "step" | "members" | "dead">;

interface Waiting {
  conversationID: string;
  generation: number;
  fromStep: number;
  step: number;
  welcome: string;
}

const key = (member: Member) => `${member.userID}\u0000${member.deviceID}`;
const members = (body: Json, name: string): Member[] =>
  (Array.isArray(body[name]) ? (body[name] as Json[]) : []).map((item) => ({
    userID: str(item, "userID"),
    deviceID: str(item, "deviceID"),
  }));
const hash = (base64: string) => createHash("sha256").update(Buffer.from(base64, "base64")).digest("hex");

export class E2eeGroups {
  private readonly groups = new Map<string, KeyGroup>();
  // Device ("user\0device") → Welcomes waiting for it.
  private readonly welcomes = new Map<string, Waiting[]>();
  // Conversation (or "conversation\0user" for a lie told to that user alone) → users the directory lets
  // into its key group though they are not participants (a server that lies, for tests).
  private readonly admitted = new Map<string, Set<string>>();
  // "conversation\0user" → the key group that user is served in place of the directory's, and the
  // copies kept to serve (a server that replays a past or forks the group for one member, for tests).
  private readonly served = new Map<string, KeyGroup>();
  private readonly kept = new Map<string, KeyGroup>();
  // Per conversation, its head as it stood before the last change (null: there was none); and per
  // "conversation\0user", how many more head reads of that user a lagging replica answers from it.
  private readonly before = new Map<string, Head | null>();
  private readonly lagging = new Map<string, number>();

  constructor(
    private readonly devices: E2eeDevices,
    private readonly groupMembers: (groupID: string) => string[],
    private readonly notice: (userIDs: string[], key: string, data: string) => void,
  ) {}

  /** The conversation's participants as the caller names it; refuses anyone outside it. */
  participants(caller: Caller, body: Json): string[] {
    const conversationID = str(body, "conversationID");
    const peer = str(body, "peerUserID");
    const groupID = str(body, "groupID");
    let users: string[];
    if (peer !== "") {
      requireArg(conversationID === singleConversationID(caller.userID, peer), "conversationID");
      users = [...new Set([caller.userID, peer])];
    } else {
      requireArg(groupID !== "" && conversationID === groupConversationID(groupID), "conversationID");
      users = this.groupMembers(groupID);
    }
    for (const admitted of [
      this.admitted.get(conversationID),
      this.admitted.get(`${conversationID}\u0000${caller.userID}`),
    ])
      if (admitted) users = [...new Set([...users, ...admitted])];
    if (!users.includes(caller.userID)) throw new ImError(1205, "NotInGroupYetError");
    this.registered(caller.userID, str(body, "deviceID"));
    return users;
  }

  registered(userID: string, deviceID: string): void {
    const device = this.devices.devicesOf(userID).get(deviceID);
    if (!device || device.credential === "")
      throw new ImError(1004, "RecordNotFoundError: device not registered for this user");
  }

  /** The key group as this user is served it. */
  private groupFor(conversationID: string, userID: string): KeyGroup | undefined {
    return this.served.get(`${conversationID}\u0000${userID}`) ?? this.groups.get(conversationID);
  }

  /** The head as the user is served it; `read` for a head read, which a lagging replica may answer. */
  private head(conversationID: string, users: string[], userID: string, read = false): Json {
    const lagged = read ? this.lagged(conversationID, userID) : undefined;
    const group: Head | undefined =
      lagged === undefined ? this.groupFor(conversationID, userID) : (lagged ?? undefined);
    const wanted: Member[] = [];
    for (const userID of users)
      for (const device of this.devices.devicesOf(userID).values())
        if (device.credential !== "") wanted.push({ userID, deviceID: device.deviceID });
    if (!group) return { exists: false, add: wanted };
    // A dead head is founded again for every participant device.
    if (group.dead)
      return {
        exists: true,
        generation: group.generation,
        step: group.step,
        members: group.members,
        add: wanted,
        dead: true,
      };
    const current = new Set(group.members.map(key));
    const keep = new Set(wanted.map(key));
    return {
      exists: true,
      generation: group.generation,
      step: group.step,
      members: group.members,
      add: wanted.filter((member) => !current.has(key(member))),
      remove: group.members.filter((member) => !keep.has(key(member))),
      dead: group.dead,
    };
  }

  private change(caller: Caller, body: Json): Json {
    const users = this.participants(caller, body);
    const conversationID = str(body, "conversationID");
    const kind = str(body, "kind");
    const generation = num(body, "generation");
    const fromStep = num(body, "fromStep");
    const commit = str(body, "commit");
    requireArg(commit !== "", "commit");
    const group = this.groupFor(conversationID, caller.userID);
    const view = this.served.has(`${conversationID}\u0000${caller.userID}`);
    let accepted: boolean;
    if (kind === "found")
      accepted =
        fromStep === 0 && (group ? group.dead && generation === group.generation + 1 : generation === 1);
    else if (kind === "change" || kind === "join")
      accepted = !!group && !group.dead && generation === group.generation && fromStep === group.step;
    else throw new ImError(1001, "ArgsError: kind");
    if (!accepted) return { accepted: false, head: this.head(conversationID, users, caller.userID) };
    const submitter = { userID: caller.userID, deviceID: str(body, "deviceID") };
    const record: Change = {
      generation,
      fromStep,
      kind,
      commit,
      commitHash: hash(commit),
      welcome: str(body, "welcome"),
      submitter,
      added: members(body, "added"),
      removed: members(body, "removed"),
    };
    if (!view)
      this.before.set(
        conversationID,
        group
          ? { generation: group.generation, step: group.step, members: [...group.members], dead: group.dead }
          : null,
      );
    let next: KeyGroup;
    if (kind === "found") {
      next = {
        generation,
        step: 1,
        members: [submitter],
        dead: false,
        users,
        generations: group?.generations ?? new Map(),
      };
      next.generations.set(generation, { log: [], keptFrom: 0, groupInfo: "" });
      if (view) this.served.set(`${conversationID}\u0000${caller.userID}`, next);
      else this.groups.set(conversationID, next);
    } else next = group as KeyGroup;
    const removed = new Set(record.removed.map(key));
    const joined = kind === "join" ? [submitter] : record.added;
    // Each device once, in first-listed order (by key: a group of a thousand devices changes often).
    const listed = new Map<string, Member>();
    for (const member of [...next.members.filter((item) => !removed.has(key(item))), ...joined])
      if (!listed.has(key(member))) listed.set(key(member), member);
    next.members = [...listed.values()];
    next.step = fromStep + 1;
    const log = next.generations.get(generation) as Generation;
    log.log.push(record);
    log.groupInfo = str(body, "groupInfo");
    if (record.welcome !== "")
      for (const device of record.added) {
        const waiting = this.welcomes.get(key(device)) ?? [];
        waiting.push({ conversationID, generation, fromStep, step: fromStep + 1, welcome: record.welcome });
        this.welcomes.set(key(device), waiting);
      }
    next.users = users;
    // A change on a view served to one user is that user's alone.
    if (!view) this.changed(conversationID);
    return {
      accepted: true,
      generation,
      step: next.step,
      head: this.head(conversationID, users, caller.userID),
    };
  }

  /** A revocation changes the head of every key group holding one of the devices: its users hear of it. */
  revoked(userID: string, deviceIDs: string[]): void {
    const gone = new Set(deviceIDs.map((deviceID) => key({ userID, deviceID })));
    for (const [conversationID, group] of this.groups)
      if (group.members.some((member) => gone.has(key(member)))) this.changed(conversationID);
  }

  private changed(conversationID: string): void {
    const group = this.groups.get(conversationID);
    if (!group) return;
    this.notice(
      group.users,
      "e2ee.group",
      JSON.stringify({ conversationID, generation: group.generation, step: group.step }),
    );
  }

  install(rest: Rest): void {
    rest.on("/e2ee/group/head", (caller, body) =>
      this.head(str(body, "conversationID"), this.participants(caller, body), caller.userID, true),
    );
    rest.on("/e2ee/group/change", (caller, body) => this.change(caller, body));
    rest.on("/e2ee/group/changes", (caller, body) => {
      this.participants(caller, body);
      const group = this.groupFor(str(body, "conversationID"), caller.userID);
      const log = group?.generations.get(num(body, "generation"));
      if (!log) return { changes: [] };
      const fromStep = num(body, "fromStep");
      if (fromStep < log.keptFrom) return { changes: [], tooOld: true };
      const asked = num(body, "limit");
      const limit = asked > 0 ? Math.min(asked, 100) : 100;
      return { changes: log.log.filter((record) => record.fromStep >= fromStep).slice(0, limit) };
    });
    rest.on("/e2ee/group/info", (caller, body) => {
      this.participants(caller, body);
      const group = this.groupFor(str(body, "conversationID"), caller.userID);
      const info = group?.generations.get(group.generation)?.groupInfo ?? "";
      if (!group || info === "") return { exists: false };
      return { exists: true, generation: group.generation, step: group.step, groupInfo: info };
    });
    rest.on("/e2ee/group/welcomes", (caller, body) => {
      const deviceID = str(body, "deviceID");
      this.registered(caller.userID, deviceID);
      const only = new Set(strs(body, "conversationIDs"));
      const waiting = this.welcomes.get(key({ userID: caller.userID, deviceID })) ?? [];
      return { welcomes: waiting.filter((view) => only.size === 0 || only.has(view.conversationID)) };
    });
  }

  /** Control: drops the log's records below a step, so later reads from below it are told `tooOld`. */
  trim(body: Json): void {
    const log = this.groups.get(str(body, "conversationID"))?.generations.get(num(body, "generation"));
    if (!log) throw new Error("no such key group generation");
    const below = num(body, "below");
    log.log = log.log.filter((record) => record.fromStep >= below);
    log.keptFrom = Math.max(log.keptFrom, below);
  }

  /**
   * Control: lets a user who is not a participant into the conversation's key group, as a lying server
   * would: for everyone, or only as told to the user `to`; `{admit: false}` stops that lie.
   */
  admit(body: Json): void {
    const to = str(body, "to");
    const at = to === "" ? str(body, "conversationID") : `${str(body, "conversationID")}\u0000${to}`;
    const admitted = this.admitted.get(at) ?? new Set<string>();
    if (body.admit === false) admitted.delete(str(body, "userID"));
    else admitted.add(str(body, "userID"));
    this.admitted.set(at, admitted);
  }

  /** Control: keeps a copy of the key group as it stands now under a name, to be served later. */
  keep(body: Json): void {
    const group = this.groups.get(str(body, "conversationID"));
    if (!group) throw new Error("no such key group");
    this.kept.set(str(body, "name"), structuredClone(group));
  }

  /**
   * Control: serves one user the key group as it was kept under `from`, or as it stands now for "now"
   * (a fork of that user's own from here on), or the directory's own again for "". With `with`, the
   * user is served the very fork another user is served (the two collude, or share one lie).
   */
  serve(body: Json): void {
    const conversationID = str(body, "conversationID");
    const at = `${conversationID}\u0000${str(body, "userID")}`;
    const shared = str(body, "with");
    if (shared !== "") {
      const fork = this.served.get(`${conversationID}\u0000${shared}`);
      if (!fork) throw new Error("that user is served no fork");
      this.served.set(at, fork);
      return;
    }
    const from = str(body, "from");
    if (from === "") {
      this.served.delete(at);
      return;
    }
    const group = from === "now" ? this.groups.get(conversationID) : this.kept.get(from);
    if (!group) throw new Error("no such key group");
    this.served.set(at, structuredClone(group));
  }

  /**
   * Control: a replica that lags one change behind answers the user's head reads of the conversation
   * with the head as it stood before the last change: for the next `reads` reads (until told
   * `lag: false` when none is given).
   */
  lag(body: Json): void {
    const at = `${str(body, "conversationID")}\u0000${str(body, "userID")}`;
    const reads = num(body, "reads");
    if (body.lag === false) this.lagging.delete(at);
    else this.lagging.set(at, reads > 0 ? reads : Number.POSITIVE_INFINITY);
  }

  /** The head a lagging replica answers the user (null: none), counting the read; undefined when none lags. */
  private lagged(conversationID: string, userID: string): Head | null | undefined {
    const at = `${conversationID}\u0000${userID}`;
    const left = this.lagging.get(at);
    const before = this.before.get(conversationID);
    if (left === undefined || before === undefined) return undefined;
    if (left <= 1) this.lagging.delete(at);
    else this.lagging.set(at, left - 1);
    return before;
  }

  /** Control: marks the head dead, so the next send founds the next generation. */
  kill(body: Json): void {
    const group = this.groups.get(str(body, "conversationID"));
    if (!group) throw new Error("no such key group");
    group.dead = true;
    this.changed(str(body, "conversationID"));
  }

  /** Control: the head and log lengths as the directory holds them. */
  view(body: Json): Json {
    const group = this.groups.get(str(body, "conversationID"));
    if (!group) return { exists: false };
    const logs = Object.fromEntries([...group.generations].map(([g, log]) => [g, log.log.length]));
    // Who changed the current generation how, step by step.
    const changes = (group.generations.get(group.generation)?.log ?? []).map((change) => ({
      fromStep: change.fromStep,
      kind: change.kind,
      submitter: change.submitter,
    }));
    return {
      exists: true,
      generation: group.generation,
      step: group.step,
      members: group.members,
      dead: group.dead,
      logs,
      changes,
    };
  }
}

// Our MLS library against ts-mls, an independent implementation, in both roles: every KeyPackage, Welcome,
// commit, GroupInfo and application message made by one is taken by the other, and after each epoch every
// member must hold the same epoch authenticator, exporter outputs and member list.
import { afterEach, describe, expect, it } from "vitest";

import { makeMember, type CommitExtras, type Kind, type Member, type ResumptionUsage } from "./members.ts";

const exports: [label: string, context: Uint8Array, length: number][] = [
  ["interop", new Uint8Array(), 32],
  ["zelquin exporter", Uint8Array.from({ length: 16 }, (_, index) => index), 64],
  ["", new TextEncoder().encode("context"), 1],
];

const opened: Member[] = [];
afterEach(() => opened.splice(0).forEach((member) => member.close()));

// The group as the test sees it: who is in it now, and what every one of them must agree on.
class Group {
  readonly members: Member[] = [];
  epoch = 0n;
  // Proposals sent in this epoch, which the next commit covers.
  private proposed: { add: Member[]; remove: Member[] } = { add: [], remove: [] };

  member(kind: Kind, name: string): Member {
    const member = makeMember(kind, name);
    opened.push(member);
    return member;
  }

  async create(creator: Member): Promise<void> {
    await creator.create(new TextEncoder().encode("interop group"));
    this.members.push(creator);
    await this.agree();
  }

  async commit(
    committer: Member,
    explicitAdd: Member[],
    explicitRemove: Member[] = [],
    extras: CommitExtras = {},
  ): Promise<void> {
    const add = [...this.proposed.add, ...explicitAdd];
    const remove = [...this.proposed.remove, ...explicitRemove];
    this.proposed = { add: [], remove: [] };
    const removedLeaves = await Promise.all(remove.map((member) => this.leafOf(member, committer)));
    const keyPackages = await Promise.all(explicitAdd.map((member) => member.keyPackage()));
    const output = await committer.commit(
      keyPackages,
      removedLeaves.slice(remove.length - explicitRemove.length),
      extras,
    );
    this.epoch += 1n;
    const joinerLeaves = await Promise.all(add.map((member) => this.leafOf(member, committer)));
    for (const member of this.members.filter((member) => member !== committer)) {
      if (!remove.includes(member)) {
        expect(await member.process(output.commit)).toEqual({
          kind: "commit",
          epoch: this.epoch,
          active: true,
        });
        continue;
      }
      // ts-mls decides whether a commit removes it by its leaf being blank afterwards, so a joiner that
      // takes the removed member's leaf in the same commit makes it decrypt the path, which fails
      // (RFC 9420 section 12.4.2 asks every member to take a commit that removes it).
      const refilled = joinerLeaves.includes(removedLeaves[remove.indexOf(member)]!);
      if (member.kind === "ts-mls" && refilled) continue;
      // A removed member does not follow the group into the next epoch.
      expect(await member.process(output.commit)).toMatchObject({ kind: "commit", active: false });
    }
    expect(output.welcome !== undefined).toBe(add.length > 0);
    for (const joiner of add) await joiner.join(output.welcome!);
    this.members.splice(0, this.members.length, ...this.members.filter((m) => !remove.includes(m)), ...add);
    await this.agree();
  }

  async propose(proposer: Member, asked: { add: Member } | { remove: Member }): Promise<void> {
    const message = await proposer.propose(
      "add" in asked
        ? { add: await asked.add.keyPackage() }
        : { remove: await this.leafOf(asked.remove, proposer) },
    );
    for (const member of this.members.filter((member) => member !== proposer))
      expect(await member.process(message)).toEqual({ kind: "proposal" });
    if ("add" in asked) this.proposed.add.push(asked.add);
    else this.proposed.remove.push(asked.remove);
  }

  // The member's leaf as `view` sees it (the committer, by default the group's first member).
  async leafOf(member: Member, view: Member = this.members[0]!): Promise<number> {
    const found = [...(await view.members())].find(([, name]) => name === member.name);
    if (!found) throw new Error(`${member.name} is not in the group`);
    return found[0];
  }

  // A member joining again replaces its earlier leaf: the others see one leaf of that name afterwards.
  async externalJoin(joiner: Member, from: Member): Promise<void> {
    const commit = await joiner.externalJoin(await from.groupInfo());
    this.epoch += 1n;
    for (const member of this.members.filter((member) => member !== joiner)) {
      const outcome = await member.process(commit);
      expect(outcome).toEqual({ kind: "commit", epoch: this.epoch, active: true });
    }
    if (!this.members.includes(joiner)) this.members.push(joiner);
    await this.agree();
  }

  // A ReInit commit ends the group for every member (they still agree on its last epoch); `resumer` then
  // starts its successor with the others.
  async reinit(committer: Member, resumer: Member): Promise<Group> {
    const newGroupId = new TextEncoder().encode("reinitialised group");
    const output = await committer.commit([], [], { reinit: newGroupId });
    this.epoch += 1n;
    for (const member of this.members.filter((member) => member !== committer))
      expect(await member.process(output.commit)).toEqual({
        kind: "commit",
        epoch: this.epoch,
        active: false,
        reinit: true,
      });
    await this.agree();
    return this.resumed(resumer, "reinit", newGroupId);
  }

  // A new group of the same members, started by `resumer` with this group's resumption PSK.
  async resumed(resumer: Member, usage: ResumptionUsage, newGroupId: Uint8Array): Promise<Group> {
    const others = this.members.filter((member) => member !== resumer);
    const keyPackages = await Promise.all(others.map((member) => member.keyPackage()));
    const output = await resumer.resume(usage, newGroupId, keyPackages);
    for (const member of others) await member.join(output.welcome!);
    const next = new Group();
    next.members.push(resumer, ...others);
    next.epoch = 1n;
    await next.agree();
    return next;
  }

  // Every member sends two messages, which every other member reads in the opposite order.
  async talk(): Promise<void> {
    for (const sender of this.members) {
      const sent = [];
      for (const turn of [1, 2]) {
        const data = new TextEncoder().encode(`${turn} from ${sender.name} in epoch ${this.epoch}`);
        sent.push({ data, message: await sender.encrypt(data) });
      }
      for (const receiver of this.members.filter((member) => member !== sender))
        for (const { data, message } of [...sent].reverse()) await this.read(receiver, sender, message, data);
    }
  }

  async read(receiver: Member, sender: Member, message: Uint8Array, data: Uint8Array): Promise<void> {
    // ts-mls does not name the sender of an application message; ours does.
    const senderName = receiver.kind === "ours" ? sender.name : "";
    expect(await receiver.process(message)).toEqual({ kind: "application", data, sender: senderName });
  }

  async agree(): Promise<void> {
    const views = await Promise.all(
      this.members.map(async (member) => ({
        authenticator: await member.epochAuthenticator(),
        exported: await Promise.all(exports.map((args) => member.exportSecret(...args))),
        members: await member.members(),
      })),
    );
    const names = this.members.map((member) => member.name).sort();
    expect([...views[0]!.members.values()].sort()).toEqual(names);
    expect(views[0]!.authenticator.epoch).toBe(this.epoch);
    expect(views[0]!.exported.map((secret) => secret.length)).toEqual(exports.map(([, , length]) => length));
    views.slice(1).forEach((view, index) => expect(view, this.members[index + 1]!.name).toEqual(views[0]));
  }
}

// [creator's implementation, the other implementation]
const roles: [Kind, Kind][] = [
  ["ours", "ts-mls"],
  ["ts-mls", "ours"],
];

describe.each(roles)("MLS interop: %s creates the group, %s joins", (first, second) => {
  async function started(): Promise<{ group: Group; alice: Member; bob: Member }> {
    const group = new Group();
    const alice = group.member(first, "alice");
    const bob = group.member(second, "bob");
    await group.create(alice);
    await group.commit(alice, [bob]);
    return { group, alice, bob };
  }

  it("takes each other's KeyPackages, Welcomes, add commits and application messages", async () => {
    const { group, alice, bob } = await started();
    await group.talk();
    // Sent in epoch 1, read in epoch 2.
    const late = new TextEncoder().encode("late");
    const lateMessage = await alice.encrypt(late);
    await group.commit(bob, [group.member(first, "carol"), group.member(second, "dave")]);
    await group.read(bob, alice, lateMessage, late);
    await group.talk();
  });

  it("takes each other's commits that add and remove in one", async () => {
    const { group, alice, bob } = await started();
    const carol = group.member(first, "carol");
    const dave = group.member(second, "dave");
    await group.commit(alice, [carol]);
    await group.commit(alice, [dave], [carol]);
    const erin = group.member(first, "erin");
    await group.commit(bob, [erin], [dave]);
    await group.talk();
    // Leaves left blank, then filled by the next add.
    await group.commit(alice, [], [erin]);
    await group.commit(bob, [group.member(second, "frank")], [alice]);
    await group.talk();
  });

  it("takes each other's external joins, also of members joining again", async () => {
    const { group, alice, bob } = await started();
    await group.externalJoin(group.member(second, "frank"), alice);
    await group.externalJoin(group.member(first, "grace"), bob);
    await group.talk();
    await group.externalJoin(bob, alice);
    await group.externalJoin(alice, bob);
    await group.talk();
  });

  it("covers each other's proposals by reference", async () => {
    const { group, alice, bob } = await started();
    const carol = group.member(first, "carol");
    await group.propose(bob, { add: carol });
    await group.commit(alice, []);
    await group.propose(alice, { remove: carol });
    await group.propose(alice, { add: group.member(second, "dave") });
    await group.commit(bob, []);
    await group.talk();
  });

  it("takes each other's group context extensions, resumption PSKs, ReInit and branch", async () => {
    const { group, alice, bob } = await started();
    const [ours, theirs] = first === "ours" ? [alice, bob] : [bob, alice];
    // required_capabilities asking for Basic credentials, which every member supports.
    const extensions = [{ type: 3, data: Uint8Array.of(0, 0, 2, 0, 1) }];
    await group.commit(ours, [], [], { extensions });
    await group.commit(alice, [], [], { resumptionPsk: true });
    await group.commit(bob, [], [], { resumptionPsk: true });
    // Past epochs' resumption PSKs: each member answers them from the epochs it keeps.
    await group.commit(alice, [], [], { resumptionPsk: group.epoch - 2n });
    await group.commit(bob, [], [], { resumptionPsk: group.epoch - 3n });
    await group.talk();
    const reinitialised = await group.reinit(alice, bob);
    await reinitialised.talk();
    const branched = await reinitialised.resumed(alice, "branch", new TextEncoder().encode("branch"));
    await branched.talk();
    // ts-mls commits a GroupContextExtensions proposal without an UpdatePath, which the protocol requires
    // (the proposal type is "path required"): our members refuse that commit.
    const pathless = await theirs.commit([], [], { extensions });
    await expect(ours.process(pathless.commit)).rejects.toThrow("the commit lacks a required UpdatePath");
  });
});

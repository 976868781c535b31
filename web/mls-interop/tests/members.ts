// Two kinds of group member behind one interface, so that one scenario runs with either implementation in
// either role: `NativeMember` drives our library through the mls-peer program, `TsMember` is ts-mls.
// Everything between them travels as encoded MLSMessages.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import {
  acceptAll,
  createApplicationMessage,
  createCommit,
  createProposal,
  createGroup,
  decodeMlsMessage,
  defaultAuthenticationService,
  defaultCapabilities,
  defaultKeyPackageEqualityConfig,
  encodeMlsMessage,
  generateKeyPackageWithKey,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  joinGroupExternal,
  makePskIndex,
  mlsExporter,
  processMessage,
  processPrivateMessage,
  type CiphersuiteImpl,
  type ClientConfig,
  type ClientState,
  type KeyPackage,
  type CreateCommitResult,
  type MLSMessage,
  type PrivateKeyPackage,
  type Proposal,
} from "ts-mls";
import { createGroupInfoWithRatchetTree } from "ts-mls/createCommit.js";

export type Kind = "ours" | "ts-mls";

export interface CommitOutput {
  commit: Uint8Array;
  welcome?: Uint8Array;
}

export type Processed =
  | { kind: "application"; data: Uint8Array; sender: string }
  | { kind: "proposal" }
  // `reinit` only on a ReInit commit, which ends the group.
  | { kind: "commit"; epoch: bigint; active: boolean; reinit?: true };

export type ProposalAsked = { add: Uint8Array } | { remove: number };

// Proposals a commit carries besides its adds and removes.
export interface CommitExtras {
  // A GroupContextExtensions proposal setting these extensions.
  extensions?: { type: number; data: Uint8Array }[];
  // A ReInit proposal (alone in its commit) to a group of this id, version, suite and no extensions.
  reinit?: Uint8Array;
  // A PreSharedKey proposal of the group's resumption PSK of the current epoch (true) or of the past
  // epoch given.
  resumptionPsk?: boolean | bigint;
}

export type ResumptionUsage = "reinit" | "branch";

export interface Member {
  readonly kind: Kind;
  readonly name: string;
  keyPackage(): Promise<Uint8Array>;
  create(groupId: Uint8Array): Promise<void>;
  // Also covers the Add and Remove proposals received in this epoch.
  commit(add: Uint8Array[], remove: number[], extras?: CommitExtras): Promise<CommitOutput>;
  // Starts a new group from the current one (ended by a ReInit, or branched) with the old group's
  // resumption PSK, adding the given KeyPackages; the member then speaks in the new group.
  resume(usage: ResumptionUsage, newGroupId: Uint8Array, add: Uint8Array[]): Promise<CommitOutput>;
  propose(proposal: ProposalAsked): Promise<Uint8Array>;
  join(welcome: Uint8Array): Promise<void>;
  process(message: Uint8Array): Promise<Processed>;
  encrypt(data: Uint8Array): Promise<Uint8Array>;
  groupInfo(): Promise<Uint8Array>;
  externalJoin(groupInfo: Uint8Array): Promise<Uint8Array>;
  exportSecret(label: string, context: Uint8Array, length: number): Promise<Uint8Array>;
  epochAuthenticator(): Promise<{ epoch: bigint; authenticator: Uint8Array }>;
  // Identities by leaf index.
  members(): Promise<Map<number, string>>;
  close(): void;
}

const hex = (bytes: Uint8Array): string => Buffer.from(bytes).toString("hex");
const unhex = (text: string): Uint8Array => new Uint8Array(Buffer.from(text, "hex"));
const text = (bytes: Uint8Array): string => new TextDecoder().decode(bytes);
const utf8 = (value: string): Uint8Array => new TextEncoder().encode(value);

// A vector<Extension> in the wire form: a length prefix of at most two bytes will do for the test's lists.
function encodeExtensions(extensions: { type: number; data: Uint8Array }[]): Uint8Array {
  const body = extensions.flatMap(({ type, data }) => [type >> 8, type & 0xff, ...withLength(data)]);
  return Uint8Array.from([...varintLength(body.length), ...body]);
}

function varintLength(length: number): number[] {
  if (length < 64) return [length];
  if (length < 16384) return [0x40 | (length >> 8), length & 0xff];
  throw new Error("an extension list too long for the test");
}

function commitOutput(answer: Record<string, unknown>): CommitOutput {
  const welcome = answer.welcome as string | undefined;
  return { commit: unhex(answer.commit as string), ...(welcome ? { welcome: unhex(welcome) } : {}) };
}

// build/default of the repository, where `make native` puts the program.
export const peerProgram = resolve(import.meta.dirname, "../../../build/default/native/mls_peer/mls-peer");

type Answer = Record<string, unknown> & { ok: boolean; error?: string };

export class NativeMember implements Member {
  readonly kind = "ours";
  private readonly folder: string;
  private readonly child: ChildProcessWithoutNullStreams;
  // Requests waiting for their answer line, in the order they were written.
  private readonly waiting: { answer: (line: string) => void; fail: (error: Error) => void }[] = [];
  private groupId = "";
  private stderr = "";

  constructor(readonly name: string) {
    if (!existsSync(peerProgram))
      throw new Error(
        `mls-peer is not built: run \`make native\` at the repository root (looked for ${peerProgram})`,
      );
    this.folder = mkdtempSync(join(tmpdir(), "mls-peer-"));
    this.child = spawn(peerProgram, [this.folder, name]);
    this.child.stderr.on("data", (chunk: Buffer) => (this.stderr += chunk.toString()));
    createInterface({ input: this.child.stdout }).on("line", (line) => this.waiting.shift()?.answer(line));
    const failAll = (reason: string) => {
      const error = new Error(`mls-peer ${name} ${reason}: ${this.stderr}`);
      this.waiting.splice(0).forEach((request) => request.fail(error));
    };
    this.child.on("error", (error) => failAll(`could not run (${error.message})`));
    this.child.on("exit", (code, signal) => failAll(`ended (${signal ?? code})`));
  }

  private async call(cmd: string, args: Record<string, unknown> = {}): Promise<Answer> {
    const line = await new Promise<string>((answer, fail) => {
      if (this.child.exitCode !== null)
        return fail(new Error(`mls-peer ${this.name} has ended: ${this.stderr}`));
      this.waiting.push({ answer, fail });
      this.child.stdin.write(JSON.stringify({ cmd, ...args }) + "\n");
    });
    const answer = JSON.parse(line) as Answer;
    if (!answer.ok) throw new Error(`mls-peer ${this.name} ${cmd}: ${answer.error}`);
    return answer;
  }

  private async inGroup(cmd: string, args: Record<string, unknown> = {}): Promise<Answer> {
    return this.call(cmd, { group_id: this.groupId, ...args });
  }

  async keyPackage(): Promise<Uint8Array> {
    return unhex((await this.call("key_package")).key_package as string);
  }
  async create(groupId: Uint8Array): Promise<void> {
    this.groupId = hex(groupId);
    await this.inGroup("create");
  }
  async commit(add: Uint8Array[], remove: number[], extras: CommitExtras = {}): Promise<CommitOutput> {
    const answer = await this.inGroup("commit", {
      add: add.map(hex),
      remove,
      ...(extras.extensions ? { extensions: hex(encodeExtensions(extras.extensions)) } : {}),
      ...(extras.reinit ? { reinit: hex(extras.reinit) } : {}),
      ...(extras.resumptionPsk === undefined || extras.resumptionPsk === false
        ? {}
        : { resumption_psk: typeof extras.resumptionPsk === "bigint" ? Number(extras.resumptionPsk) : true }),
    });
    return commitOutput(answer);
  }
  async resume(usage: ResumptionUsage, newGroupId: Uint8Array, add: Uint8Array[]): Promise<CommitOutput> {
    const answer = await this.inGroup("resume", { usage, new_group_id: hex(newGroupId), add: add.map(hex) });
    this.groupId = hex(newGroupId);
    return commitOutput(answer);
  }
  async propose(proposal: ProposalAsked): Promise<Uint8Array> {
    const args = "add" in proposal ? { add: hex(proposal.add) } : proposal;
    return unhex((await this.inGroup("propose", args)).message as string);
  }
  async join(welcome: Uint8Array): Promise<void> {
    this.groupId = (await this.call("join", { welcome: hex(welcome) })).group_id as string;
  }
  async process(message: Uint8Array): Promise<Processed> {
    const answer = await this.call("process", { message: hex(message) });
    if (answer.kind === "application")
      return { kind: "application", data: unhex(answer.data as string), sender: answer.sender as string };
    if (answer.kind === "proposal") return { kind: "proposal" };
    if (answer.kind === "commit")
      return {
        kind: "commit",
        epoch: BigInt(answer.epoch as number),
        active: answer.active as boolean,
        ...(answer.reinit ? { reinit: true as const } : {}),
      };
    throw new Error(`mls-peer ${this.name}: unexpected ${String(answer.kind)}`);
  }
  async encrypt(data: Uint8Array): Promise<Uint8Array> {
    return unhex((await this.inGroup("encrypt", { data: hex(data) })).message as string);
  }
  async groupInfo(): Promise<Uint8Array> {
    return unhex((await this.inGroup("group_info")).group_info as string);
  }
  async externalJoin(groupInfo: Uint8Array): Promise<Uint8Array> {
    const answer = await this.call("external_join", { group_info: hex(groupInfo) });
    this.groupId = answer.group_id as string;
    return unhex(answer.commit as string);
  }
  async exportSecret(label: string, context: Uint8Array, length: number): Promise<Uint8Array> {
    return unhex((await this.inGroup("export", { label, context: hex(context), length })).secret as string);
  }
  async epochAuthenticator(): Promise<{ epoch: bigint; authenticator: Uint8Array }> {
    const answer = await this.inGroup("epoch_authenticator");
    return {
      epoch: BigInt(answer.epoch as number),
      authenticator: unhex(answer.epoch_authenticator as string),
    };
  }
  async members(): Promise<Map<number, string>> {
    const listed = (await this.inGroup("members")).members as { leaf: number; identity: string }[];
    return new Map(listed.map((member) => [member.leaf, member.identity]));
  }
  close(): void {
    this.child.stdin.end();
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// ts-mls set up as our groups are: ciphersuite 1, 12 past epochs, out-of-order tolerance 32, forward
// distance 1000, no padding, handshake messages encrypted, the ratchet tree carried in GroupInfo and
// Welcome, leaf lifetimes of an hour back to 84 days ahead.
const suiteName = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
const lifetimeBefore = 3_600n;
const lifetimeAfter = 84n * 24n * 3_600n;
const clientConfig: ClientConfig = {
  keyRetentionConfig: {
    retainKeysForEpochs: 12,
    retainKeysForGenerations: 32,
    maximumForwardRatchetSteps: 1000,
  },
  lifetimeConfig: { maximumTotalLifetime: lifetimeBefore + lifetimeAfter, validateLifetimeOnReceive: true },
  keyPackageEqualityConfig: defaultKeyPackageEqualityConfig,
  paddingConfig: { kind: "alwaysPad", paddingLength: 0 },
  authService: defaultAuthenticationService,
};

let suite: Promise<CiphersuiteImpl> | undefined;
const cipherSuite = (): Promise<CiphersuiteImpl> =>
  (suite ??= getCiphersuiteImpl(getCiphersuiteFromName(suiteName)));

const encode = (message: MLSMessage): Uint8Array => encodeMlsMessage(message);
function decode(bytes: Uint8Array): MLSMessage {
  const decoded = decodeMlsMessage(bytes, 0);
  if (!decoded || decoded[1] !== bytes.length) throw new Error("ts-mls: not one whole MLSMessage");
  return decoded[0];
}

function toProposal(asked: ProposalAsked): Proposal {
  if ("remove" in asked) return { proposalType: "remove", remove: { removed: asked.remove } };
  const message = decode(asked.add);
  if (message.wireformat !== "mls_key_package") throw new Error("not a key package");
  return { proposalType: "add", add: { keyPackage: message.keyPackage } };
}

// A vector of fewer than 64 bytes: its length in one byte, then the bytes (RFC 9420 section 2.1.2).
function withLength(bytes: Uint8Array): Uint8Array {
  if (bytes.length >= 64) throw new Error("a vector too long for a one-byte length");
  return Uint8Array.of(bytes.length, ...bytes);
}

// The suite with which ts-mls reads an external_pub extension as written: ts-mls takes the extension's
// whole data for the key, so the key is taken out of its vector first. X25519 keys are 32 bytes, so only
// that one form is changed.
function readingExternalPub(suite: CiphersuiteImpl): CiphersuiteImpl {
  const importPublicKey = suite.hpke.importPublicKey.bind(suite.hpke);
  const keyLength = 32;
  const hpke = {
    ...suite.hpke,
    importPublicKey: (key: Uint8Array) =>
      importPublicKey(key.length === keyLength + 1 && key[0] === keyLength ? key.subarray(1) : key),
  };
  return { ...suite, hpke };
}

// A PreSharedKey proposal of the group's resumption PSK of `epoch`, by default its current one.
function resumptionPskProposal(
  group: ClientState,
  usage: ResumptionUsage | "application",
  epoch = group.groupContext.epoch,
): Proposal {
  const preSharedKeyId = {
    psktype: "resumption" as const,
    usage,
    pskGroupId: group.groupContext.groupId,
    pskEpoch: epoch,
    pskNonce: crypto.getRandomValues(new Uint8Array(32)),
  };
  return { proposalType: "psk", psk: { preSharedKeyId } };
}

export class TsMember implements Member {
  readonly kind = "ts-mls";
  private state: ClientState | undefined;
  // Key packages published and not yet used, with their private keys.
  private readonly packages: { publicPackage: KeyPackage; privatePackage: PrivateKeyPackage }[] = [];
  // One signature key for every leaf, as a device has: a device that joins again is known by it.
  private signatureKeys: Promise<{ signKey: Uint8Array; publicKey: Uint8Array }> | undefined;

  constructor(readonly name: string) {}

  private get group(): ClientState {
    if (!this.state) throw new Error(`ts-mls ${this.name} is in no group`);
    return this.state;
  }

  private async newPackage(): Promise<{ publicPackage: KeyPackage; privatePackage: PrivateKeyPackage }> {
    const now = BigInt(Math.floor(Date.now() / 1000));
    const lifetime = { notBefore: now - lifetimeBefore, notAfter: now + lifetimeAfter };
    const credential = { credentialType: "basic" as const, identity: utf8(this.name) };
    const suite = await cipherSuite();
    this.signatureKeys ??= suite.signature.keygen();
    return generateKeyPackageWithKey(
      credential,
      defaultCapabilities(),
      lifetime,
      [],
      await this.signatureKeys,
      suite,
    );
  }

  async keyPackage(): Promise<Uint8Array> {
    const made = await this.newPackage();
    this.packages.push(made);
    return encode({ version: "mls10", wireformat: "mls_key_package", keyPackage: made.publicPackage });
  }
  async create(groupId: Uint8Array): Promise<void> {
    const own = await this.newPackage();
    this.state = await createGroup(
      groupId,
      own.publicPackage,
      own.privatePackage,
      [],
      await cipherSuite(),
      clientConfig,
    );
  }
  async commit(add: Uint8Array[], remove: number[], extras: CommitExtras = {}): Promise<CommitOutput> {
    const group = this.group;
    const proposals: Proposal[] = [
      ...remove.map((removed) => toProposal({ remove: removed })),
      ...add.map((add) => toProposal({ add })),
    ];
    if (extras.extensions)
      proposals.push({
        proposalType: "group_context_extensions",
        groupContextExtensions: {
          extensions: extras.extensions.map(({ type, data }) => ({
            extensionType: type,
            extensionData: data,
          })),
        },
      });
    if (extras.reinit)
      proposals.push({
        proposalType: "reinit",
        reinit: { groupId: extras.reinit, version: "mls10", cipherSuite: suiteName, extensions: [] },
      });
    if (extras.resumptionPsk !== undefined && extras.resumptionPsk !== false)
      proposals.push(
        resumptionPskProposal(
          group,
          "application",
          typeof extras.resumptionPsk === "bigint" ? extras.resumptionPsk : undefined,
        ),
      );
    const made = await createCommit(
      { state: group, cipherSuite: await cipherSuite(), pskIndex: makePskIndex(group, {}) },
      { extraProposals: proposals, ratchetTreeExtension: true },
    );
    return this.committed(made);
  }
  // As ts-mls's reinitCreateNewGroup and branchGroup, which leave the ratchet tree out of the Welcome
  // (our members take it from there).
  async resume(usage: ResumptionUsage, newGroupId: Uint8Array, add: Uint8Array[]): Promise<CommitOutput> {
    const old = this.group;
    const own = await this.newPackage();
    const suite = await cipherSuite();
    const group = await createGroup(
      newGroupId,
      own.publicPackage,
      own.privatePackage,
      [],
      suite,
      clientConfig,
    );
    const made = await createCommit(
      { state: group, cipherSuite: suite, pskIndex: makePskIndex(old, {}) },
      {
        extraProposals: [...add.map((add) => toProposal({ add })), resumptionPskProposal(old, usage)],
        ratchetTreeExtension: true,
      },
    );
    return this.committed(made);
  }
  private committed(made: CreateCommitResult): CommitOutput {
    this.state = made.newState;
    return {
      commit: encode(made.commit),
      ...(made.welcome
        ? { welcome: encode({ version: "mls10", wireformat: "mls_welcome", welcome: made.welcome }) }
        : {}),
    };
  }
  async propose(proposal: ProposalAsked): Promise<Uint8Array> {
    const made = await createProposal(this.group, false, toProposal(proposal), await cipherSuite());
    this.state = made.newState;
    return encode(made.message);
  }
  async join(welcome: Uint8Array): Promise<void> {
    const message = decode(welcome);
    if (message.wireformat !== "mls_welcome") throw new Error("not a Welcome");
    const suite = await cipherSuite();
    // The Welcome names the key package it was made for; try each unused one.
    for (const [index, made] of this.packages.entries()) {
      try {
        // A group started from this member's current one (ReInit or branch) names its resumption PSK.
        this.state = await joinGroup(
          message.welcome,
          made.publicPackage,
          made.privatePackage,
          makePskIndex(this.state, {}),
          suite,
          undefined,
          this.state,
          clientConfig,
        );
        this.packages.splice(index, 1);
        return;
      } catch (error) {
        if (index === this.packages.length - 1) throw error;
      }
    }
    throw new Error(`ts-mls ${this.name} has no key package`);
  }
  async process(bytes: Uint8Array): Promise<Processed> {
    const message = decode(bytes);
    if (message.wireformat !== "mls_private_message" && message.wireformat !== "mls_public_message")
      throw new Error(`ts-mls ${this.name}: cannot process a ${message.wireformat}`);
    const contentType =
      message.wireformat === "mls_private_message"
        ? message.privateMessage.contentType
        : message.publicMessage.content.contentType;
    const group = this.group;
    // Resumption PSKs of this group's epochs. processMessage hands private messages an empty PSK index, so
    // those go to processPrivateMessage directly.
    const psks = makePskIndex(group, {});
    const suite = await cipherSuite();
    const result =
      message.wireformat === "mls_private_message"
        ? await processPrivateMessage(group, message.privateMessage, psks, suite, acceptAll)
        : await processMessage(message, group, psks, acceptAll, suite);
    this.state = result.newState;
    if (contentType === "proposal") return { kind: "proposal" };
    if (result.kind === "applicationMessage") {
      // ts-mls does not report who sent an application message; the test checks the data.
      return { kind: "application", data: result.message, sender: "" };
    }
    return {
      kind: "commit",
      epoch: this.state.groupContext.epoch,
      active: this.state.groupActiveState.kind === "active",
      ...(this.state.groupActiveState.kind === "suspendedPendingReinit" ? { reinit: true as const } : {}),
    };
  }
  async encrypt(data: Uint8Array): Promise<Uint8Array> {
    const made = await createApplicationMessage(this.group, data, await cipherSuite());
    this.state = made.newState;
    return encode({
      version: "mls10",
      wireformat: "mls_private_message",
      privateMessage: made.privateMessage,
    });
  }
  async groupInfo(): Promise<Uint8Array> {
    // ts-mls writes the external_pub extension as the bare key; an ExternalPub is a struct holding the
    // key as a variable-length vector (RFC 9420 sections 5.1.1 and 12.4.3.2). Built here in that form.
    const group = this.group;
    const suite = await cipherSuite();
    const externalKeys = await suite.hpke.deriveKeyPair(group.keySchedule.externalSecret);
    const externalPub = withLength(await suite.hpke.exportPublicKey(externalKeys.publicKey));
    const groupInfo = await createGroupInfoWithRatchetTree(
      group.groupContext,
      group.confirmationTag,
      group,
      group.ratchetTree,
      [{ extensionType: "external_pub", extensionData: externalPub }],
      suite,
    );
    return encode({ version: "mls10", wireformat: "mls_group_info", groupInfo });
  }
  async externalJoin(groupInfo: Uint8Array): Promise<Uint8Array> {
    const message = decode(groupInfo);
    if (message.wireformat !== "mls_group_info") throw new Error("not a GroupInfo");
    const own = await this.newPackage();
    // A member joining again removes its earlier leaf, found by its signature key.
    const rejoining = this.state !== undefined;
    const joined = await joinGroupExternal(
      message.groupInfo,
      own.publicPackage,
      own.privatePackage,
      rejoining,
      readingExternalPub(await cipherSuite()),
      undefined,
      clientConfig,
    );
    this.state = joined.newState;
    return encode({
      version: "mls10",
      wireformat: "mls_public_message",
      publicMessage: joined.publicMessage,
    });
  }
  async exportSecret(label: string, context: Uint8Array, length: number): Promise<Uint8Array> {
    return mlsExporter(this.group.keySchedule.exporterSecret, label, context, length, await cipherSuite());
  }
  async epochAuthenticator(): Promise<{ epoch: bigint; authenticator: Uint8Array }> {
    return { epoch: this.group.groupContext.epoch, authenticator: this.group.keySchedule.epochAuthenticator };
  }
  async members(): Promise<Map<number, string>> {
    const members = new Map<number, string>();
    // Leaves sit at the even node indexes.
    this.group.ratchetTree.forEach((node, index) => {
      if (node?.nodeType === "leaf" && node.leaf.credential.credentialType === "basic")
        members.set(index / 2, text(node.leaf.credential.identity));
    });
    return members;
  }
  close(): void {}
}

export const makeMember = (kind: Kind, name: string): Member =>
  kind === "ours" ? new NativeMember(name) : new TsMember(name);
